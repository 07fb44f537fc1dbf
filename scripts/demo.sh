#!/usr/bin/env bash
# Sets up a fresh machine, builds, and runs the demo: the simulated Kivo
# service on loopback, the plugin started through plugin-host exactly as
# Grafana starts it, a health check with a good and with a bad key, and a
# panel query printed as a table and drawn as a chart (docs/demo-panel.png),
# and both kinds of annotations as tables.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build -j"$(nproc)" kivo-grafana-datasource kivo-sim >/dev/null

# A fresh key per run: the service and the datasource settings share it.
api_key="demo-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
sim_out="$(mktemp)"
build/tools/kivo-sim/kivo-sim --port 0 --api-key "$api_key" --dataset small >"$sim_out" &
sim_pid=$!
trap 'kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; rm -f "$sim_out"' EXIT
for _ in $(seq 100); do
  url="$(head -n 1 "$sim_out")"
  [ -n "$url" ] && break
  sleep 0.05
done
[ -n "$url" ] || { echo "kivo-sim did not start" >&2; exit 1; }
echo "simulated Kivo service at $url"

host=(node tools/plugin-host/cli.mjs)
plugin=build/src/kivo-grafana-datasource

echo
echo "== Save & test with the right API key"
"${host[@]}" health --binary "$plugin" --url "$url" --api-key "$api_key"
echo
echo "== Save & test with a wrong API key"
"${host[@]}" health --binary "$plugin" --url "$url" --api-key "not-the-key"

# Doubles, an enum (labels and keys), a bit field (one field per element) and
# a calculated channel, over one hour at a two-minute interval.
panel_query='{
  "queryVersion": "2.1",
  "channelDataQueries": [{
    "assetQueries": [{"assetName": "pump-001"}],
    "channelQueries": [
      {"channelName": "motor.temperature"}, {"channelName": "pump.pressure"},
      {"channelName": "mode"}, {"channelName": "status"}
    ],
    "calculatedChannelQueries": [{
      "name": "temperature °F",
      "expression": "t * 9 / 5 + 32",
      "channelReferences": [{"channelReference": "t", "channelName": "motor.temperature"}]
    }]
  }]
}'
mkdir -p docs
echo
echo "== A panel query on pump-001, as a table and as a chart"
"${host[@]}" query --binary "$plugin" --url "$url" --api-key "$api_key" --query "$panel_query" \
  --from 2024-01-01T00:00:00Z --to 2024-01-01T01:00:00Z --interval-ms 120000 --max-rows 31 \
  --png docs/demo-panel.png

echo
echo "== The service's annotations of the first three days"
"${host[@]}" query --binary "$plugin" --url "$url" --api-key "$api_key" --max-rows 12 \
  --from 2024-01-01T00:00:00Z --to 2024-01-04T00:00:00Z \
  --query '{"queryVersion": "2.1", "annotationType": "annotationsQuery"}'

echo
echo "== Annotations drawn from an enum channel's values (mode of pump-001 in calibration-01)"
"${host[@]}" query --binary "$plugin" --url "$url" --api-key "$api_key" --max-rows 12 \
  --from 2024-01-01T01:00:00Z --to 2024-01-01T01:03:00Z \
  --query '{"queryVersion": "2.1", "annotationType": "channel", "channelDataQueries": [{
    "assetQueries": [{"assetName": "pump-001"}], "runQueries": [{"runName": "calibration-01"}],
    "channelQueries": [{"channelName": "mode"}]}]}'
