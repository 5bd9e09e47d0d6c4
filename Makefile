# make run:  build the native release of the listing command and run it.
# make test: install what the tests need, then build and test the native
#            release, the sanitizer build and the Windows build (under Wine).
SHELL := /bin/bash
.SHELLFLAGS := -euo pipefail -c
WINEPREFIX_DIR := $(CURDIR)/build/windows/wineprefix

.PHONY: run test deps test-release test-asan test-windows

run:
	@cmake --preset release >/dev/null
	@cmake --build --preset release --target iphelper-list >/dev/null
	@build/release/process/iphelper/test/iphelper-list

deps:
	@if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null || ! command -v wine >/dev/null; then \
	  apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y g++-mingw-w64-x86-64 wine64; \
	fi

test: deps test-release test-asan test-windows

test-release test-asan:
	cmake --preset $(@:test-%=%)
	cmake --build --preset $(@:test-%=%)
	ctest --preset $(@:test-%=%)

# The prefix is prepared and its server started before ctest, so that the
# test runs find it warm; the server is stopped afterwards, pass or fail.
test-windows:
	cmake --preset windows
	cmake --build --preset windows
	build/windows/wine-run cmd /c exit
	rc=0; ctest --preset windows || rc=$$?; WINEPREFIX=$(WINEPREFIX_DIR) wineserver -k || true; exit $$rc
