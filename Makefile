# Front door. `make run` starts the console, `make test` runs every test.
# Both install what is missing first (scripts/install-deps).
BUILD ?= build
JOBS ?= $(shell nproc)
GEN := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

WIN_BUILD ?= build-win
DEB_BUILD ?= build-deb

.PHONY: all deps configure build run test unit e2e bench fuzz clean windows windows-test deb deb-test relay-install-test companion

all: build

deps:
	@bash scripts/install-deps

configure: deps
	@if [ ! -f $(BUILD)/CMakeCache.txt ]; then cmake -S . -B $(BUILD) $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo; fi

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target tavrin tavrin_resources
	@$(BUILD)/tavrin

unit: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE e2e

e2e: build
	@cd $(BUILD) && ctest --output-on-failure -L e2e

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

bench: build
	@bash bench/run.sh $(BUILD)

fuzz: deps
	@bash fuzz/run.sh 60

# The Companion module's package, built offline with the library's own tools:
# integrations/companion/tavrin-clock-<version>.tgz (docs/control.md says how to install it).
companion: deps
	@cd integrations/companion && npm run --silent package

# The Windows program, cross-built: $(WIN_BUILD)/tavrin.exe with resources/
# beside it, and $(WIN_BUILD)/tavrin-windows-x64.zip.
windows: deps
	@if [ ! -f $(WIN_BUILD)/CMakeCache.txt ]; then cmake -S . -B $(WIN_BUILD) $(GEN) -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DTAVRIN_BENCH=OFF; fi
	@cmake --build $(WIN_BUILD) -j $(JOBS)

# The Windows tests under Wine (unit and component tests, then the program).
windows-test: windows
	@bash scripts/windows-test $(WIN_BUILD)

# The Debian package: $(DEB_BUILD)/tavrin_<version>_<arch>.deb, from the build of $(BUILD).
deb: configure
	@JOBS=$(JOBS) bash scripts/make-deb $(DEB_BUILD) $(BUILD)

# The package installed, started and removed in a fresh Debian root made with
# debootstrap (root only; the base root is kept in $(DEB_BUILD) for the next run).
deb-test: deb
	@cd tests/e2e && TAVRIN_DEB="$$(ls $(CURDIR)/$(DEB_BUILD)/tavrin_*.deb)" TAVRIN_DEB_CACHE="$(CURDIR)/$(DEB_BUILD)" \
	  node --test deb.test.mjs

# The relay set up by deploy/relay/install in a fresh Debian root made with
# debootstrap, as its README says, then linked to by the console of $(BUILD)
# (root only; nginx takes ports 443 and 80 of this machine for the test; the
# base root is the one deb-test keeps in $(DEB_BUILD)).
relay-install-test: build
	@cd tests/e2e && TAVRIN_DEB_CACHE="$(CURDIR)/$(DEB_BUILD)" TAVRIN_BIN="$(CURDIR)/$(BUILD)/tavrin" JOBS=$(JOBS) \
	  node --test relay_install.test.mjs

clean:
	rm -rf $(BUILD) $(WIN_BUILD) $(DEB_BUILD)
