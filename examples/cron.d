# /etc/cron.d/ombra: the node's pipeline every ten minutes, for what binkd's
# exec did not take (packets that came while a run worked, say), where
# systemd's ombra.timer is not used. Use this or the timer, not both.
*/10 * * * *	ftn	/usr/sbin/ombra-after-session
