#!/bin/sh
# Runs a command in a network namespace of its own with only a loopback
# interface, multicast on and the multicast range routed to it, so that LSL
# streams and hub announcements (UDP 54366) meet nothing else on this
# machine. Without the rights to make one (not root), it runs the command
# as it is: then it must run alone.
if command -v unshare >/dev/null && command -v ip >/dev/null && unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo && exec "$@"' netns "$@"
fi
echo "in_own_netns.sh: cannot create a network namespace; running in the shared one" >&2
exec "$@"
