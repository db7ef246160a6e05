# Two commands do all the set-up: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
WERROR ?= $(if $(TROV_WERROR),$(TROV_WERROR),OFF)

.PHONY: deps configure build test run bench screens check-sanitize clean install uninstall

deps:
	@bash scripts/install-deps

# ccache speeds up rebuilds where it is installed; it is never required.
LAUNCHER := $(if $(shell command -v ccache 2>/dev/null),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache,)

# Paths in objects are written relative to the build folder (file names in
# debug information and __FILE__ read "../Sources/…"), and ccache is told the
# checkout's root, so another clone of the tree on this machine finds the
# objects this one left in the cache.
RELATIVE_SOURCE = $(shell realpath -m --relative-to="$(abspath $(BUILD))" "$(CURDIR)")
PATH_FLAGS = -ffile-prefix-map=$(CURDIR)=$(RELATIVE_SOURCE)
export CCACHE_BASEDIR := $(CURDIR)

# Line tables only: backtraces keep their files and lines, and the build
# takes about a fifth less CPU than with full debug information. Give
# OPT_FLAGS="-O2 -g -DNDEBUG" for a build to step through with a debugger.
OPT_FLAGS ?= -O2 -g1 -DNDEBUG

# One configuration per build folder: the first target to run configures
# it, and every later one (make test, run, screens, bench) builds with what
# it holds, so nothing is compiled again for flags that differ only by
# which target ran. Giving WERROR, TROV_WERROR or OPT_FLAGS on the command
# line or in the environment configures it again with them. Changes to the
# CMake files are picked up by the build itself.
GIVEN_SETTINGS := $(strip $(foreach v,WERROR TROV_WERROR OPT_FLAGS,\
	$(if $(filter command line environment,$(origin $(v))),$(v))))
RECONFIGURE := $(if $(GIVEN_SETTINGS),yes,$(if $(wildcard $(BUILD)/CMakeCache.txt),,yes))

configure: deps
ifeq ($(RECONFIGURE),yes)
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_CXX_FLAGS="$(PATH_FLAGS)" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(OPT_FLAGS)" \
		-DTROV_WERROR=$(WERROR) $(LAUNCHER) >/dev/null
else
	@: "$(BUILD) keeps the configuration it has"
endif

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

run: configure
	@bash scripts/install-deps run
	@cmake --build $(BUILD) -j $(JOBS) --target trov-service trov-sign-in Trov
	@BUILD=$(BUILD) ADD="$(ADD)" bash scripts/run

bench: configure
	@cmake --build $(BUILD) -j $(JOBS) --target trov-bench trov-mount-bench
	@BUILD=$(BUILD) bash scripts/bench $(BENCH_ARGS)

# Every test again in a build of its own with AddressSanitizer and
# UndefinedBehaviorSanitizer; any report fails the test that caused it.
SANITIZE_BUILD ?= build-sanitize
# GCC's maybe-uninitialized check gives false alarms in code the sanitizers
# instrument, which would fail a build with TROV_WERROR=ON.
SANITIZE_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
SANITIZE_CXX_FLAGS := $(SANITIZE_FLAGS) -Wno-maybe-uninitialized

check-sanitize: deps
	@cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTROV_WERROR=$(WERROR) $(LAUNCHER) \
		-DCMAKE_C_FLAGS="$(SANITIZE_FLAGS)" -DCMAKE_CXX_FLAGS="$(SANITIZE_CXX_FLAGS)" \
		-DCMAKE_EXE_LINKER_FLAGS="$(SANITIZE_FLAGS)" -DCMAKE_SHARED_LINKER_FLAGS="$(SANITIZE_FLAGS)" >/dev/null
	@cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	@cd $(SANITIZE_BUILD) && ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1 \
		LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan-suppressions.txt \
		UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS) --timeout 900

# Every window and control in fixed states, as PNG files in $(BUILD)/screens.
screens: configure
	@cmake --build $(BUILD) -j $(JOBS) --target trov-screens
	@BUILD=$(BUILD) bash scripts/screens

# Trov.app in PREFIX (~/.local/opt; /opt as root) and its desktop entries
# and icon in DATADIR; signed and notarized when SIGN_KEY and NOTARY_KEY name
# the two keys. DATADIR is by default the desktop's own ($XDG_DATA_HOME or
# ~/.local/share; /usr/local/share as root) for the usual PREFIX, and
# PREFIX/share for any other, so that a staging install never touches the
# desktop's menus. `make uninstall` with the same two takes it all away
# again, with the entries Trov and TrovFinder wrote for the person running it.
PREFIX ?= $(if $(filter 0,$(shell id -u)),/opt,$(HOME)/.local/opt)
DATADIR ?=

install: configure
	@cmake --build $(BUILD) -j $(JOBS) --target Trov TrovFinder TrovFinderUI trov-codesign
	@bash scripts/install-bundle --prefix "$(PREFIX)" --build "$(BUILD)" \
		$(if $(DATADIR),--data "$(DATADIR)") \
		$(if $(SIGN_KEY),--sign-key "$(SIGN_KEY)") $(if $(NOTARY_KEY),--notary-key "$(NOTARY_KEY)")

uninstall:
	@bash scripts/install-bundle --uninstall --prefix "$(PREFIX)" $(if $(DATADIR),--data "$(DATADIR)")

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD)
