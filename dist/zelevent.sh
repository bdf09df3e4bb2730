#!/bin/sh
# Example event command for zelagent (set `event_command = @ZEL_INSTALL_DIR@/zelevent.sh`
# in zelagent.conf). The daemon runs it, without a shell and one at a time,
# for each UPS event:
#
#   zelevent.sh EVENT MINUTES ALERT-TEXT
#
# EVENT    power-failure, countdown, last-minute, shutdown-due (the last
#          minute is over, still on battery), power-returned, contact-lost
#          or contact-regained
# MINUTES  the minutes left before the shutdown: 1 for last-minute, 0 for
#          shutdown-due, -1 when there is none (power-returned, contact-*)
# ALERT-TEXT  the alert text the daemon selected (empty when the event has
#          none)
#
# The same values are in the environment as ZEL_EVENT, ZEL_MINUTES and
# ZEL_ALERT. The command runs in its own process group with the default
# signal handling, its output goes nowhere, and it is killed after 60 s.
# The daemon itself never shuts the host down: this is the place for it.

event=${1:-$ZEL_EVENT}
minutes=${2:-$ZEL_MINUTES}
text=${3:-$ZEL_ALERT}

logger -t zelevent -p daemon.notice -- "UPS event $event, $minutes min left: $text"

case $event in
  countdown|last-minute)
    # Shut the host down when the UPS says so (uncomment on a real site):
    # [ "$minutes" -ge 1 ] && shutdown -h "+$minutes" "UPS: $text"
    ;;
  shutdown-due)
    # The countdown is over and the power has not returned:
    # shutdown -h now "UPS: $text"
    ;;
  power-returned)
    # Take back a shutdown announced before:
    # shutdown -c "UPS: the power has returned"
    ;;
esac
exit 0
