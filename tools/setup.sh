#!/usr/bin/env bash
# Installs what building and testing tessarik needs on a Debian machine:
# the C++ test framework from apt and the pinned Python packages from PyPI.
set -euo pipefail

apt_packages=()
[ -f /usr/include/gtest/gtest.h ] || apt_packages+=(libgtest-dev)
command -v sqlite3 >/dev/null || apt_packages+=(sqlite3)
# The HTTP load generator of bench/bench_serve.py.
command -v wrk >/dev/null || apt_packages+=(wrk)
# Java for the Spark tests; the major version is the pin (Debian replaces
# point releases with security updates).
command -v java >/dev/null || apt_packages+=(openjdk-17-jre-headless)
# pg_restore reads NHTSA's custom-format dumps (tessarik data build).
command -v pg_restore >/dev/null || apt_packages+=(postgresql-client)
# A real browser for the test of tessarik serve's page (headless, no WebDriver).
command -v chromium >/dev/null || apt_packages+=(chromium)
if [ ${#apt_packages[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" = 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${apt_packages[@]}"
fi

python3 -m pip install -q -r "$(dirname "$0")/../requirements-dev.txt"
