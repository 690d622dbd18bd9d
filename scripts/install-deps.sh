#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need (root or sudo).
set -euo pipefail
packages=(cmake ninja-build g++ g++-multilib clang libclang-rt-14-dev zlib1g-dev libgtest-dev libgmock-dev
          libbenchmark-dev lldb iproute2 util-linux procps qt6-base-dev xvfb fonts-dejavu-core
          libldap-dev libsasl2-dev slapd ldap-utils libnss-wrapper dpkg-dev file lintian systemd
          iptables liburing-dev libbpf-dev bpftool python3)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update
  $sudo_cmd apt-get install -y --no-install-recommends "${missing[@]}"
fi
