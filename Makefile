# A thin layer over CMake: `make`, `make test`, `make demo`, `make bench`.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: all build test demo bench install package clean

all: build

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	@if [ -x tools/demo.sh ]; then tools/demo.sh $(BUILD); else echo "make demo: not yet (the virtual register has not landed)"; fi

bench: build
	@if [ -x bench/run.sh ]; then bench/run.sh $(BUILD); else echo "make bench: not yet"; fi

PREFIX ?= /usr/local

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

package: build
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD)
