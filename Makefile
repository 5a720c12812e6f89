# Kivo: `make run` sets up, builds and starts the app; `make test` sets up, builds and runs every test.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps build configure build-native build-web run test test-native test-web format-check bench screenshots clean test-asan configure-asan test-asan-core test-asan-apps test-tsan-apps

all: build

deps:
	@scripts/deps.sh

# `make test` builds with warnings as errors (KIVO_WERROR); other targets keep what the build folder has.
configure:
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(if $(WERROR),-DKIVO_WERROR=$(WERROR)) >/dev/null

build-native: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

build-web:
	@cd web && npm run --silent build

build: deps
	@$(MAKE) --no-print-directory build-web build-native

run: build
	@exec $(BUILD_DIR)/apps/desktop/kivo

# A test that needs the private X server fails (not skips) when none starts.
# Capture tests run real FFmpeg against a private X server; on a loaded machine one can miss its
# moment, so a failed test gets one more run; a crash in any run fails all the same, and the tests
# that needed a second run are listed at the end.
test-native:
	@scripts/native-tests.sh $(BUILD_DIR) $(JOBS)

# Every native test under AddressSanitizer and UndefinedBehaviorSanitizer, in a build folder of its own.
# The program's tests link the page build, so the page is built first (without it they never build).
ASAN_BUILD_DIR ?= build-asan
ASAN_ENV = ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 KIVO_REQUIRE_X=1
configure-asan: deps
	@cmake -S . -B $(ASAN_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
		-DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined" \
		-DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null

test-asan: build-web configure-asan
	@cmake --build $(ASAN_BUILD_DIR) -j $(JOBS)
	@cd $(ASAN_BUILD_DIR) && $(ASAN_ENV) ctest -j $(JOBS) --output-on-failure --timeout 1200

# The same over the core's test programs only (quicker), with the leak check on (third-party caches
# listed in testing/lsan.supp): each is run directly, its output kept in <build-asan>/<name>.log and
# shown when it fails.
CORE_TESTS = $(notdir $(basename $(wildcard core/tests/*/*_test.cpp)))
ASAN_CORE_ENV = ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/testing/lsan.supp:print_suppressions=0 UBSAN_OPTIONS=print_stacktrace=1 \
	KIVO_REQUIRE_X=1
test-asan-core: configure-asan
	@cmake --build $(ASAN_BUILD_DIR) -j $(JOBS) --target $(CORE_TESTS)
	@cd $(ASAN_BUILD_DIR) && status=0; for t in $(CORE_TESTS); do \
		if $(ASAN_CORE_ENV) ./$$t >$$t.log 2>&1; then echo "passed: $$t"; \
		else echo "FAILED: $$t"; tail -n 60 $$t.log; status=1; fi; done; exit $$status

# The application's test programs (not the end-to-end scenarios) under the same sanitizers, with
# the leak check on: every report, of a test or of a program it starts (kivo-ipc, kivo), is kept in
# <build-asan>/sanitizer/<kind>.<program>.<pid>, shown at the end, and fails the run. Leaks inside
# third-party caches are listed in testing/lsan.supp (never our own objects).
APP_TESTS = $(notdir $(basename $(wildcard apps/desktop/tests/*/*_test.cpp)))
ASAN_APP_LOGS = $(abspath $(ASAN_BUILD_DIR))/sanitizer
ASAN_APP_ENV = ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0:log_path=$(ASAN_APP_LOGS)/asan:log_exe_name=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/testing/lsan.supp:print_suppressions=0 \
	UBSAN_OPTIONS=print_stacktrace=1:log_path=$(ASAN_APP_LOGS)/ubsan:log_exe_name=1 KIVO_REQUIRE_X=1
test-asan-apps: build-web configure-asan
	@cmake --build $(ASAN_BUILD_DIR) -j $(JOBS) --target kivo-ipc $(APP_TESTS)
	@rm -rf $(ASAN_APP_LOGS) && mkdir -p $(ASAN_APP_LOGS)
	@status=0; cd $(ASAN_BUILD_DIR)/apps/desktop && $(ASAN_APP_ENV) ctest -j $(JOBS) -LE e2e --output-on-failure \
		--timeout 1200 || status=1; \
	for report in $(ASAN_APP_LOGS)/*; do [ -e "$$report" ] || continue; \
		echo "sanitizer report: $$report"; head -n 80 "$$report"; status=1; done; exit $$status

# The application's test programs (not the end-to-end scenarios) under ThreadSanitizer, in a build
# folder of its own; every report, of a test or of a program it starts, is kept in
# <build-tsan>/sanitizer/, shown at the end, and fails the run. GLib's and WebKit's own threads are
# not instrumented; the reports they cause are listed in testing/tsan.supp.
TSAN_BUILD_DIR ?= build-tsan
TSAN_APP_LOGS = $(abspath $(TSAN_BUILD_DIR))/sanitizer
TSAN_APP_ENV = TSAN_OPTIONS=suppressions=$(CURDIR)/testing/tsan.supp:log_path=$(TSAN_APP_LOGS)/tsan:log_exe_name=1:second_deadlock_stack=1 \
	KIVO_REQUIRE_X=1
test-tsan-apps: build-web deps
	@cmake -S . -B $(TSAN_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
		-DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
		-DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
	@cmake --build $(TSAN_BUILD_DIR) -j $(JOBS) --target kivo-ipc kivo $(APP_TESTS)
	@rm -rf $(TSAN_APP_LOGS) && mkdir -p $(TSAN_APP_LOGS)
	@status=0; cd $(TSAN_BUILD_DIR)/apps/desktop && $(TSAN_APP_ENV) ctest -j $(JOBS) -LE e2e --output-on-failure \
		--timeout 1800 || status=1; \
	for report in $(TSAN_APP_LOGS)/*; do [ -e "$$report" ] || continue; \
		echo "sanitizer report: $$report"; head -n 80 "$$report"; status=1; done; exit $$status

test-web:
	@cd web && npx vitest run --retry=1

# The layout is checked, not only applied: C++ against .clang-format, the page against Prettier,
# the Python files (test peers, scenarios) against black (pyproject.toml).
format-check:
	@git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run -Werror
	@cd web && npm run --silent format:check
	@git ls-files -z '*.py' | xargs -0 black --check --quiet

test: export WERROR := ON
test: build
	@status=0; $(MAKE) --no-print-directory format-check || status=1; \
	$(MAKE) --no-print-directory test-native || status=1; \
	$(MAKE) --no-print-directory test-web || status=1; exit $$status

bench: build
	@for b in $(BUILD_DIR)/bench/*_bench; do [ -x "$$b" ] || continue; "$$b" || exit 1; done
	@node web/scripts/bundle-size.mjs

# One picture per view of the real window, on a fresh HOME with a moving test picture;
# `make screenshots SIZE=920x650` opens the window at that size.
screenshots: build
	@dbus-run-session -- /usr/bin/python3 testing/e2e/screenshots.py $(BUILD_DIR)/apps/desktop/kivo $(BUILD_DIR)/screenshots $(SIZE)

clean:
	rm -rf $(BUILD_DIR) web/dist
