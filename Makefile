# The README's commands. Each installs what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all setup build run demo test bench clean

all: build

setup:
	@bash scripts/setup

$(BUILD)/build.ninja:
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: setup $(BUILD)/build.ninja
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@$(BUILD)/desktop/korvane-desktop

demo: build
	@$(BUILD)/desktop/korvane-desktop --demo

test: build
	@JOBS=$(JOBS) bash scripts/test $(BUILD)

bench: build
	@cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	@bash scripts/bench $(BUILD)

clean:
	rm -rf $(BUILD)
