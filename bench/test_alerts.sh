# Sourced by the benchmarks that send test alerts. test_alert_conf FIRST
# COUNT WRITE_OUT writes $work/alerts.conf, a curl config of COUNT test
# alerts to $base with the admin's $cookie on the instrument $fut, the
# first for FIRST lots and each one lot more than the one before (one order
# each), each answer to $work/answer.<lots> and each write-out WRITE_OUT.
test_alert_conf() {
  local k
  : >"$work/alerts.conf"
  for ((k = $1; k < $1 + $2; k++)); do
    [ "$k" -gt "$1" ] && echo next >>"$work/alerts.conf"
    printf '%s\n' "url = \"$base/api/test-alert\"" "cookie = \"$cookie\"" \
      'header = "Content-Type: application/json"' \
      "data = \"{\\\"inst\\\": $fut, \\\"target_lots\\\": $k}\"" \
      "output = \"$work/answer.$k\"" "write-out = \"$3\"" >>"$work/alerts.conf"
  done
}
