# Two commands do all the set-up: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
WERROR ?= $(if $(TROV_WERROR),$(TROV_WERROR),OFF)

.PHONY: deps configure build test run bench clean

deps:
	@bash scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTROV_WERROR=$(WERROR) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target trov-service
	@bash scripts/run

bench: configure
	@cmake --build $(BUILD) -j $(JOBS) --target trov-bench
	@BUILD=$(BUILD) bash scripts/bench $(BENCH_ARGS)

clean:
	rm -rf $(BUILD)
