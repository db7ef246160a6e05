# Two commands do all the set-up: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
WERROR ?= $(if $(TROV_WERROR),$(TROV_WERROR),OFF)

.PHONY: deps configure build test run bench clean

deps:
	@bash scripts/install-deps

# ccache speeds up rebuilds where it is installed; it is never required.
LAUNCHER := $(if $(shell command -v ccache 2>/dev/null),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache,)

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTROV_WERROR=$(WERROR) $(LAUNCHER) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target trov-service Trov
	@BUILD=$(BUILD) ADD="$(ADD)" bash scripts/run

bench: configure
	@cmake --build $(BUILD) -j $(JOBS) --target trov-bench
	@BUILD=$(BUILD) bash scripts/bench $(BENCH_ARGS)

clean:
	rm -rf $(BUILD)
