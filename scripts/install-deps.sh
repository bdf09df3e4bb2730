#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the Debian package and
# the demo need (only the missing ones; needs root for that).
set -euo pipefail
PACKAGES=(cmake g++ ninja-build libgtest-dev libgmock-dev googletest
          snmpd snmp snmptrapd smitools libsnmp-dev
          iproute2 util-linux mount python3 clang libclang-rt-14-dev
          build-essential dpkg-dev debhelper lintian scdoc man-db systemd
          nut-server nut-client nut-snmp prometheus-snmp-exporter prometheus)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # Keep the packaged agent from starting on the host: tests start their own.
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d; chmod +x /usr/sbin/policy-rc.d
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
  rm -f /usr/sbin/policy-rc.d
fi
