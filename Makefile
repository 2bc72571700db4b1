# A thin layer over CMake: `make`, `make test`, `make demo`, `make bench`, `make install`,
# `make uninstall`, `make package`, `make setup`.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
# Ninja when the machine has it, plain make otherwise.
GENERATOR ?= $(if $(shell command -v ninja 2>/dev/null),Ninja,Unix Makefiles)

.PHONY: all build setup test demo bench install uninstall package clean

all: build

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -G "$(GENERATOR)" $(CMAKE_FLAGS)

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# The Debian packages of debian-packages.txt that `make test` needs and the machine lacks, installed
# (apt-get, through sudo when not root); MIRTO_NO_INSTALL=1 only names them, and the parts that
# need them are left out, with one failing test named after what to install.
setup:
	@MIRTO_BUILD_DIR=$(BUILD) tools/debian-packages.sh install

# The set-up first, then the build: a fresh machine needs nothing but these two commands.
test: setup
	@$(MAKE) --no-print-directory build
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
