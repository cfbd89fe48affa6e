#!/usr/bin/env bash
# Installs every build, test and run dependency from Debian's packages.
# Idempotent and non-interactive: packages already present are not fetched again,
# and the package lists are refreshed once, only when something is missing.
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ cmake ninja-build make pkg-config git ca-certificates
  # libraries of the service
  libboost-dev libboost-system-dev libssl-dev libnghttp2-dev zlib1g-dev
  libprotobuf-dev protobuf-compiler nlohmann-json3-dev libcli11-dev
  libre2-dev openssl
  # geometric kernel (OpenCASCADE) and its sample data
  libocct-foundation-dev libocct-modeling-data-dev libocct-modeling-algorithms-dev
  libocct-data-exchange-dev libocct-ocaf-dev libocct-visualization-dev occt-misc
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev golang-go locales
  libgrpc++-dev protobuf-compiler-grpc curl
  # an independent gRPC client: Python's grpcio, with stubs generated from proto/ by grpc_tools
  # (whose compiler imports pkg_resources without depending on its package)
  python3-grpcio python3-grpc-tools python3-pkg-resources
  # load generators of the network benchmarks (bench/metrics, bench/rest)
  wrk nghttp2-client
  # several replicas coordinated through Redis: the client library, and Redis and nginx for the tests
  libhiredis-dev redis-server nginx
  # promtool and Prometheus, which check the metrics exposition and scrape it in the tests
  prometheus
  # the headless browser of the web page tests
  chromium
)
# Web assets are built with node and npm (web/): Debian's, unless the machine has them already.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
