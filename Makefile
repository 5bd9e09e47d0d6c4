# make run:  install what the listing's build needs (CMake and g++) where it is
#            missing, build the commands that the machine's packages allow
#            in the native release without the tests (iphelper-list always,
#            iphelper-stat once `make deps` has run) and run the listing.
# make test: install what the tests need, check formatting and clang-tidy,
#            then build and test the native release with its packages (under
#            lintian) and installed library, the AddressSanitizer and
#            ThreadSanitizer builds, the fuzz targets for a bounded time, and
#            the Windows build with its SDK .zip and a consumer of it (under
#            Wine).
# make bench: the listing against ss, netstat, lsof and psutil (bench/results).
# make fuzz-long: ten million executions of each fuzz target.
SHELL := /bin/bash
.SHELLFLAGS := -euo pipefail -c
WINEPREFIX_DIR := $(CURDIR)/build/windows/wineprefix

.PHONY: run test deps test-style test-release test-package test-asan test-tsan test-fuzz test-windows fuzz-long bench

# The listing's build needs CMake and g++ alone; the configure says which
# commands it leaves out for want of their dependencies (`make deps`). The
# commands land in build/plain/process/iphelper/test/iphelper-list and
# build/plain/process/stat/iphelper-stat.
RUN_TOOLS := cmake:cmake g++:g++
run:
	@$(call install,$(RUN_TOOLS))
	@cmake --preset plain >/dev/null
	@cmake --build --preset plain >/dev/null
	@build/plain/process/iphelper/test/iphelper-list

# Each test tool with the Debian package that brings it; a file stands for a
# package that brings no command. clang (with clang++) also compiles the
# kernel iterators' programs, which bpftool makes a skeleton of and libbpf-dev
# (with libelf-dev and zlib1g-dev) loads.
TOOLS := x86_64-w64-mingw32-g++-posix:g++-mingw-w64-x86-64 wine:wine64 dpkg-shlibdeps:dpkg-dev \
         pkg-config:pkg-config groff:groff-base man:man-db unzip:unzip python3:python3 \
         clang-format-14:clang-format-14 run-clang-tidy-14:clang-tidy-14 lintian:lintian \
         ip:iproute2 pgrep:procps clang++:clang /usr/include/gtest/gtest.h:libgtest-dev \
         /usr/include/gmock/gmock.h:libgmock-dev /usr/src/googletest/CMakeLists.txt:googletest \
         /usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a:libclang-rt-14-dev \
         /usr/include/CLI/CLI.hpp:libcli11-dev /usr/include/nlohmann/json.hpp:nlohmann-json3-dev \
         /usr/include/boost/beast.hpp:libboost-dev /usr/include/openssl/ssl.h:libssl-dev \
         /usr/include/zlib.h:zlib1g-dev /usr/include/yaml-cpp/yaml.h:libyaml-cpp-dev \
         /usr/include/crypt.h:libcrypt-dev /usr/x86_64-w64-mingw32/include/zlib.h:libz-mingw-w64-dev \
         promtool:prometheus prometheus-node-exporter:prometheus-node-exporter curl:curl \
         openssl:openssl systemd-analyze:systemd \
         bpftool:bpftool /usr/include/bpf/libbpf.h:libbpf-dev
BENCH_TOOLS := /usr/include/benchmark/benchmark.h:libbenchmark-dev
# $(call install,TOOLS): installs the packages of the tools that are missing.
install = missing=$$(for tool in $(1); do \
            [[ $${tool} == /* && -e $${tool%%:*} ]] || command -v $${tool%%:*} >/dev/null || echo $${tool\#*:}; done); \
          if [ -n "$$missing" ]; then \
            echo "installing" $$missing >&2; \
            apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y $$missing; \
          fi
deps:
	@$(call install,$(RUN_TOOLS) $(TOOLS))

test: deps test-style test-release test-package test-asan test-tsan test-fuzz test-windows

# Any formatting difference or clang-tidy warning in the project's sources fails.
test-style: deps
	tests/style/check.sh

test-release test-asan test-tsan:
	cmake --preset $(@:test-%=%)
	cmake --build --preset $(@:test-%=%)
	ctest --preset $(@:test-%=%)

# Each fuzz target from its seed corpus for a bounded time.
test-fuzz:
	fuzz/run 30

# The long run: ten million executions of each fuzz target.
fuzz-long:
	fuzz/run -runs=10000000

bench:
	@$(call install,$(BENCH_TOOLS))
	bench/run

# The two .debs under lintian and installed into a scratch root, consumers
# of the installed library (find_package, pkg-config, add_subdirectory, none),
# a shared object that takes the static library in, and a shared build without
# GoogleTest and Google Benchmark with its exports; then `make run` and
# add_subdirectory on a machine without the optional headers.
test-package: test-release
	tests/package/linux.sh . build/release
	tests/package/fresh.sh .

# The prefix is prepared and its server started before ctest, so that the
# test runs find it warm; the server is stopped afterwards, pass or fail.
test-windows:
	cmake --preset windows
	cmake --build --preset windows
	build/windows/wine-run cmd /c exit
	rc=0; ctest --preset windows && tests/package/windows.sh . build/windows || rc=$$?; \
	WINEPREFIX=$(WINEPREFIX_DIR) wineserver -k || true; exit $$rc
