# Sourced by the scripts that build or run tests (test.sh, test-windows.sh, demo.sh,
# package.sh): sets jobs, how many compile jobs and test processes they run at once.
# ZK_JOBS sets it (ZK_JOBS=3 bash scripts/test.sh keeps a shared machine usable); without
# it, every core (nproc) up to 8: the tests time their lines with margins that a machine
# loaded far beyond that can eat. Anything but a positive whole number is refused.
jobs=${ZK_JOBS:-$(($(nproc) < 8 ? $(nproc) : 8))}
if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "ZK_JOBS: '${ZK_JOBS}' is not a number of jobs (a whole number from 1 up)" >&2
  exit 2
fi
