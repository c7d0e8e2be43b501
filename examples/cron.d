# /etc/cron.d/ombra: merge, filter and toss the inbound every ten minutes,
# for what binkd's exec did not take (mail that came while another run had
# the inbound, say). Use this or ombra.timer, not both.
*/10 * * * *	ftn	/usr/local/sbin/ombra-after-session
