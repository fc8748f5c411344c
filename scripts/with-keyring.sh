#!/usr/bin/env bash
# Runs a command under a private D-Bus session bus with a Secret Service whose keyring lasts
# between runs: the way to keep the client's account password on a machine without a desktop.
#
#   scripts/with-keyring.sh COMMAND [ARGUMENTS...]
#
# The keyring lives in $QUILLO_KEYRING_DIR (default $HOME/QuilloSyncData/keyring) and is unlocked
# at start with the keyring password: the first line of the file $QUILLO_KEYRING_PASSWORD_FILE
# (yours alone, as chmod 600 makes it: a file that group or others have any access to is
# refused), or, without that variable, typed at the terminal. The first run makes the keyring
# with that password; later runs must give the same one.
#
# Store the account once, then run the client the same way whenever it should sync:
#
#   echo "$PASSWORD" | scripts/with-keyring.sh build/tools/quillo-headless --set-account URL PROFILE
#   scripts/with-keyring.sh build/tools/quillo-headless
#
# SIGINT or SIGTERM is passed on to the command (as SIGTERM); when it has ended, the Secret Service
# and the bus stop too. The exit status is the command's.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/lib/session.sh"

if [ $# -eq 0 ]; then
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
fi

keyring_dir=${QUILLO_KEYRING_DIR:-$HOME/QuilloSyncData/keyring}
if [ -n "${QUILLO_KEYRING_PASSWORD_FILE:-}" ]; then
  password_file=$QUILLO_KEYRING_PASSWORD_FILE
  if [ ! -e "$password_file" ]; then
    echo "The keyring password file $password_file (QUILLO_KEYRING_PASSWORD_FILE) does not exist." >&2
    exit 2
  fi
  # As ssh does with a private key: a password that others can read is no secret any more.
  permissions=$(stat -L -c '%a' "$password_file")
  if [ $((8#$permissions & 8#077)) != 0 ]; then
    echo "Permissions $permissions for the keyring password file $password_file are too open: it must be readable by you alone (chmod 600 $password_file)." >&2
    exit 2
  fi
  if ! { IFS= read -r keyring_password <"$password_file"; } 2>/dev/null; then
    [ -n "${keyring_password:-}" ] || {
      echo "Cannot read the keyring password from $password_file" >&2
      exit 2
    }
  fi
elif { exec 3<>/dev/tty; } 2>/dev/null; then
  printf 'Keyring password for %s: ' "$keyring_dir" >&3
  IFS= read -r -s keyring_password <&3
  printf '\n' >&3
  exec 3>&-
else
  echo "No terminal to ask for the keyring password: name a file with it in QUILLO_KEYRING_PASSWORD_FILE." >&2
  exit 2
fi
if [ -z "$keyring_password" ]; then
  echo "The keyring password is empty." >&2
  exit 2
fi

command_pid="" keyring_pid="" session_bus_pid="" stopping=0 launching=0
run_dir=$(private_run_folder)
finish() {
  local rc=$1
  trap '' INT TERM
  trap - EXIT
  stop_child "$command_pid" 60
  end_session "$run_dir"
  exit "$rc"
}
# Before the command starts, a signal ends the set-up at once; from then on it is passed on to the
# command, and this script ends when the command has.
forward() {
  stopping=1
  signalled=1
  if [ -n "$command_pid" ]; then
    kill -TERM "$command_pid" 2>/dev/null || true
  elif [ "$launching" = 0 ]; then
    finish 143
  fi
}
trap forward INT TERM
trap 'finish $?' EXIT

mkdir -p "$keyring_dir"
start_session_bus "$run_dir"
start_keyring "$keyring_dir" "$run_dir/runtime" "$keyring_password"
unset keyring_password

# The command runs in the background so that a signal reaches this script at once; a signal ends
# the wait early, and the wait goes on until the command has ended. It keeps this script's
# standard input (a background command would otherwise read from /dev/null).
launching=1
exec 3<&0
"$@" <&3 3<&- &
command_pid=$!
exec 3<&-
# A signal that came while the command was being started.
[ "$stopping" = 0 ] || kill -TERM "$command_pid" 2>/dev/null || true
rc=0
while :; do
  signalled=0
  status=0
  wait "$command_pid" || status=$?
  # Interrupted by a signal while the command is still there (running, or ended and not reaped).
  if [ "$signalled" = 1 ] && [ "$status" -gt 128 ] && [ -e "/proc/$command_pid" ]; then continue; fi
  rc=$status
  break
done
command_pid=""
finish "$rc"
