# A thin layer over CMake: `make`, `make test`, `make demo`, `make bench`, `make install`,
# `make uninstall`, `make package`.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
# Ninja when the machine has it, plain make otherwise.
GENERATOR ?= $(if $(shell command -v ninja 2>/dev/null),Ninja,Unix Makefiles)

.PHONY: all build test demo bench install uninstall package clean

all: build

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -G "$(GENERATOR)" $(CMAKE_FLAGS)

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Only what the demo runs: the driver and the virtual register.
demo: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target mirto mirto-sim
	tools/demo.sh $(BUILD)

bench: build
	bench/run.sh $(BUILD)

PREFIX ?= /usr/local

# Stripped binaries unless the build type was chosen for debug symbols (cmake/install.cmake).
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# What the last `make install` from $(BUILD) wrote, by its install_manifest.txt.
uninstall:
	cmake -DMANIFEST=$(BUILD)/install_manifest.txt -P cmake/uninstall.cmake

package: build
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD)
