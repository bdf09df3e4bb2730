#!/bin/sh
# Makes dist/prometheus/snmp.yml (the snmp_exporter modules) from
# dist/prometheus/generator.yml with the shipped MIB modules. Needs
# prometheus-snmp-generator (Debian: package prometheus-snmp-exporter).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$root/dist/prometheus/generator.yml" "$work/"
cd "$work"
MIBDIRS="$root/dist:$root/dist/mibs" prometheus-snmp-generator --fail-on-parse-errors generate -o snmp.yml
cp snmp.yml "$root/dist/prometheus/snmp.yml"
echo "wrote dist/prometheus/snmp.yml"
