# Sourced by the scripts that install Debian packages:
#   . scripts/packages.sh; install_missing PACKAGE...
# Installs the packages that are not installed yet, nothing when all are.
# Another package manager at work (unattended upgrades on a new machine, a
# second script) holds apt's locks: we wait for them, up to
# AZD_APT_LOCK_WAIT_S seconds (default 600), rather than fail at once, then
# stop with a message that says what was waited for.

install_missing() {
  _missing=""
  for _p in "$@"; do
    dpkg-query -W -f='${Status}' "$_p" 2>/dev/null | grep -q "install ok installed" || _missing="$_missing $_p"
  done
  [ -n "$_missing" ] || return 0
  _sudo=""
  [ "$(id -u)" -ne 0 ] && _sudo="sudo"
  _apt_locked $_sudo apt-get update -qq
  # apt-get install waits for dpkg's lock by itself when given a timeout.
  _apt_locked $_sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout="${AZD_APT_LOCK_WAIT_S:-600}" $_missing
}

# Runs an apt command again while it fails only because another process holds
# one of apt's locks, until the wait runs out.
_apt_locked() {
  _deadline=$(( $(date +%s) + ${AZD_APT_LOCK_WAIT_S:-600} ))
  _err=$(mktemp)
  _told=""
  while :; do
    if "$@" 2>"$_err"; then
      cat "$_err" >&2
      rm -f "$_err"
      return 0
    fi
    if ! grep -q "Could not get lock\|Unable to acquire the dpkg frontend lock\|Unable to lock directory" "$_err"; then
      cat "$_err" >&2
      rm -f "$_err"
      return 1
    fi
    if [ "$(date +%s)" -ge "$_deadline" ]; then
      cat "$_err" >&2
      rm -f "$_err"
      echo "Another package manager held apt's lock for ${AZD_APT_LOCK_WAIT_S:-600} s; let it finish (or stop it) and run this again." >&2
      return 1
    fi
    [ -n "$_told" ] || echo "Waiting for another package manager to release apt's lock..." >&2
    _told=1
    sleep 5
  done
}
