# The probes' compiler launcher: runs the compile command it is given and
# keeps what it printed in LOGS/<target>.log (LOGS its first argument), for
# the probe's check to read.
logs=$1
shift
obj= prev=
for a in "$@"; do
  [ "$prev" = -o ] && obj=$a
  prev=$a
done
target=$(printf '%s\n' "$obj" | sed -n 's|.*CMakeFiles/\([^/]*\)\.dir/.*|\1|p')
mkdir -p "$logs"
"$@" >>"$logs/${target:-other}.log" 2>&1
