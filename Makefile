# The README's two commands are `make run` and `make test`; both set up what is missing first.
BUILD_DIR ?= build
BUILD_TYPE ?= Release
# When the run began, set-up included: the test script stops starting test files well before CI's limit.
export RUN_START := $(shell date +%s)

.PHONY: all bootstrap build test run bench cluster clean

all: build

bootstrap:
	@scripts/bootstrap.sh

build: bootstrap
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null
	@cmake --build $(BUILD_DIR)

test: build
	@scripts/test.sh

run: build
	@scripts/run.sh

bench: build
	@scripts/bench.sh

# Two nodes of the service (DIZE_CLUSTER_NODES for more) on a throwaway PostgreSQL, joined through a throwaway Redis.
cluster: bootstrap
	@node service/scripts/cluster.js

clean:
	rm -rf $(BUILD_DIR)
