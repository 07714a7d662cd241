#!/bin/sh
# Installs from Debian's archive what building ("build") or testing ("test")
# kovrel needs and the machine lacks.
#
# The ecosystem tests run the real rsyslogd, logrotate, ps, pkill and
# start-stop-daemon themselves, in their own directories. Installing rsyslog
# (or systemd) must not start the machine's own services, so while apt runs, a
# policy-rc.d that forbids every service start stands in for whatever the
# machine has, and the machine's own is put back afterwards.
set -eu
want="cmake g++ make"
if [ "${1:-build}" = test ]; then
  want="$want libgtest-dev mandoc rsyslog logrotate procps dpkg valgrind strace"
  # The package checks: lintian on the .deb, hardening-check (devscripts) on
  # the binary, systemd-analyze (systemd) on the example unit.
  want="$want lintian devscripts systemd"
fi
find_missing() {
  missing=""
  for pkg in $want; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed" || missing="$missing $pkg"
  done
}
find_missing
[ -n "$missing" ] || exit 0

# Two runs at once (two checkouts tested side by side) would race for apt's
# locks and for the saved policy-rc.d: the second waits for the first here,
# and then finds what is still missing. apt also waits for a lock held by
# anything else (an unattended upgrade) rather than fail at once.
exec 9>/var/lock/kovrel-deps.lock
flock 9
find_missing
[ -n "$missing" ] || exit 0

policy=/usr/sbin/policy-rc.d
saved=$policy.kovrel-deps-saved
restore_policy() {
  rm -f "$policy"
  if [ -e "$saved" ]; then
    mv "$saved" "$policy"
  fi
}
# A saved copy left by an interrupted run is the machine's own: keep it.
if [ -e "$policy" ] && [ ! -e "$saved" ]; then
  mv "$policy" "$saved"
fi
trap restore_policy EXIT
trap 'exit 1' INT TERM HUP
printf '#!/bin/sh\n# Written by kovrel scripts/deps.sh while it installs packages.\nexit 101\n' >"$policy"
chmod 755 "$policy"

export DEBIAN_FRONTEND=noninteractive
wait_lock="-o DPkg::Lock::Timeout=600"
apt-get $wait_lock update -qq
apt-get $wait_lock install -y -qq --no-install-recommends $missing
