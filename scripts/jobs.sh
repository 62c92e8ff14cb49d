# Sourced by the scripts that build: parallel jobs of every build and ctest run, JOBS when set
# (JOBS=4 bash scripts/test.sh on a shared machine), else one per processor.
JOBS=${JOBS:-$(nproc)}
if ! [[ $JOBS =~ ^[1-9][0-9]*$ ]]; then
    echo "JOBS must be a positive whole number: $JOBS" >&2
    exit 2
fi
