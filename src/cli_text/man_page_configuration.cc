/*
 * Holds the CONFIGURATION section of the manual page as a constant roff text and hands out a view
 * of it. man_page appends that view unchanged between the generated OPTIONS section and the
 * LOGGING section, so the text has to start with its own .SH line and end in a line break. It is
 * neither escaped nor formatted on the way, which is why font escapes, requests and the braces of
 * the TOML examples stand here exactly as roff is to read them.
 */
#include "cli_text/man_page_configuration.h"

namespace vantor::cli_text {
namespace {

constexpr std::string_view kConfiguration = R"(.SH CONFIGURATION
The configuration file is TOML 1.0 in UTF-8. Each
.B [[proxy]]
table is one forwarding entry with two strings:
.PP
.nf
.RS
[[proxy]]
listen = "127.0.0.1:8080"
connect = "127.0.0.1:8000"
.RE
.fi
.PP
The entries may instead be one array, \fBproxy = [...]\fR, of inline tables
(\fB{ listen = "127.0.0.1:8080", connect = "127.0.0.1:8000" }\fR) and pairs
(\fB["127.0.0.1:8080", "127.0.0.1:8000"]\fR, the listen address first, then the connect
address), but not beside
.B [[proxy]]
tables in the same file.
.B proxy = []
is valid: vantor then runs with nothing to forward.
.PP
An address is a host and a port joined by a colon: an IPv4 address
(\fB127.0.0.1:8080\fR), an IPv6 address in square brackets (\fB[::1]:8080\fR, with a zone as
\fB[fe80::1%eth0]:8080\fR), or a host name (\fBlocalhost:8080\fR). A
.I listen
name is looked up once at start and gets one listening socket per address it resolves to; a
.I connect
name is looked up for every client, and its addresses are tried in order until one accepts.
.PP
An entry may also hold
.B allow
and
.BR deny ,
lists of IPv4 and IPv6 addresses and CIDR ranges
(\fB["192.168.1.0/24", "10.0.0.7", "2001:db8::/32"]\fR). A client is served when
.B allow
is absent or one of its ranges holds the client's address, and no range of
.B deny
holds it, and an empty
.B allow
serves nobody. An IPv4 client on an IPv6 socket is judged as IPv4, and a range of IPv4-mapped
addresses is the IPv4 range it maps (\fB::ffff:10.0.0.0/104\fR is \fB10.0.0.0/8\fR); other IPv6
ranges, \fB::/0\fR too, hold IPv6 clients only. A link-local range may name its link with a
zone, an interface name or index, after the address or the prefix (\fBfe80::1%eth0\fR,
\fBfe80::/64%2\fR): it then holds those addresses on that interface only, and without one on
every interface. Interface names are looked up when the file is read. A refused client is
closed at once, before any upstream connection, and logged at debug level. With
\fBproxy_protocol = "v1"\fR or \fB"v2"\fR, the upstream first receives a PROXY protocol header
(the text line or the binary form) with the client's address and port and the address and port
the client connected to; the upstream must expect it.
.SS LIMITS
Four optional keys of an entry set limits; an entry without them has none. Durations are a
whole number and a unit,
.BR ms ,
.BR s ,
.B m
or
.B h
(\fB"500ms"\fR, \fB"2h"\fR).
.TP
.B idle_timeout
A connection that carried no byte either way for this long is closed on both sides, in order
(each peer reads the end of its stream).
.TP
.B half_close_timeout
Once one side has ended its stream, the connection is closed when the other side has sent
nothing for this long.
.TP
.B tcp_keepalive
The system's keep-alive probes on both sockets, in whole seconds (1s to 32767s): the first
after the connection has been quiet this long, then every 10 s; three unanswered probes end
the connection as a reset does.
.TP
.B max_connections
At this many live connections of the entry no more are accepted: new clients wait in the
listen queue and are taken as connections end. A WARN line tells when the limit is reached,
an INFO line when it has cleared.
.PP
A time-out is logged at debug level ("Timed out: idle for 2h") before the closing line with
the byte counts. The connections are looked at every eighth of the shortest time-out (from
10 ms to 1 s), so one closes up to that much after its time-out. A reload applies new values
to the connections accepted after it; live ones keep what they started with.
.PP
.I connect
may also be a list of upstreams, each an address or a table with
.BR address ,
.B weight
(1 to 1000, default 1) and \fBbackup = true\fR, at most 64:
\fBconnect = ["db1:5432", { address = "db2:5432", backup = true }]\fR.
Each client is tried on every upstream at most once, in the order that
.B balance
gives: \fB"first"\fR (the first that is up, in file order), \fB"round_robin"\fR (the
default: in turn, by weight, interleaved), \fB"least_connections"\fR (fewest open connections
for the weight, ties in turn) or \fB"client_address"\fR (the client's IP address picks the
upstream by rendezvous hashing, so only the clients of an upstream that goes out or comes back
move). Backups take clients only while no other upstream is up; the client is closed and
"Could not connect to upstream" logged only when every upstream failed.
.B connect_timeout
(a duration: a whole number with \fBms\fR, \fBs\fR, \fBm\fR or \fBh\fR, as \fB"3s"\fR;
default the system's own) bounds the connect to one upstream.
.B max_fails
(default 1; 0: never) failed connects within
.B fail_timeout
(default \fB"10s"\fR) take an upstream out for
.BR fail_timeout ,
after which it is tried again. \fBhealth_check = { interval = "2s", timeout = "1s", rise = 2,
fall = 3 }\fR (those are the defaults of its keys) connects to each upstream every interval and
closes at once: fall failures in a row take it out, rise passes bring it back. A lone upstream
is never taken out, and when every upstream is out all are still tried. "Upstream ADDRESS of
LISTEN is down: REASON" is logged at warn level, "Upstream ADDRESS of LISTEN is up" at info.
.PP
Behind load balancers that send such a header, \fBaccept_proxy_protocol\fR lists them,
addresses and ranges written as in
.BR allow .
Only they may then connect to the entry, and each of their connections must begin with a PROXY
header, v1 or v2, whole within 3 seconds; one whose header is missing, malformed, longer than
107 bytes (v1), cut short or late is closed and logged at debug level with the reason. The
client the header names is the client from then on: \fBallow\fR and \fBdeny\fR judge it, the
log lines show it, and \fBproxy_protocol\fR passes it on. A v2 LOCAL header (a health check)
is served as the balancer's own connection. The bytes after the header are the client's first,
and the byte counts leave the header out.
.PP
With \fBprotocol = "udp"\fR (the default is \fB"tcp"\fR) an entry forwards datagrams. Each
client address and port is a session with a socket of its own towards
.IR connect ,
opened by its first datagram; datagrams pass one by one, intact, up to 65507 bytes (65527 over
IPv6), and replies come from the address the client sent to, also on a wildcard
.IR listen .
A datagram that cannot be sent at once (a full send buffer) is dropped and counted, never
queued. On Linux the datagrams that arrive together leave together, in one system call per
socket, runs of one size handed to the kernel to cut; each still arrives as the datagram it was.
On Linux each listen address has one socket per worker thread, sharing it (SO_REUSEPORT), and
the kernel keeps each client on one of them; the first binds alone, so a taken address fails
to start as ever.
.B udp_timeout
(a whole number and a unit, ms, s, m or h; default \fB"60s"\fR) ends a session without a
datagram either way for that long;
.B udp_max_sessions
(default 10000, per listen address, of which each of its sockets takes an equal part, at
least one) bounds them, and at the limit the session idle the longest
ends. An ICMP port-unreachable from the server ends only that session.
.B allow
and
.B deny
apply to each datagram's sender. With a list in
.IR connect ,
each new session chooses its upstream by
.B balance
(\fBclient_address\fR keeps a client address on one upstream, \fBleast_connections\fR
counts live sessions); a port-unreachable from an upstream counts as a failed connect for
.B max_fails
and
.BR fail_timeout .
.BR proxy_protocol ,
.BR accept_proxy_protocol ,
.BR connect_timeout ,
.B health_check
(its checks are TCP connects) and the connection limits
.BR idle_timeout ,
.BR half_close_timeout ,
.B tcp_keepalive
and
.B max_connections
are configuration errors on it, as the
.B udp_
keys are on a TCP entry. Sessions log their start and end, with
datagram and byte counts each way and why they ended, at debug level.
.PP
Unknown keys and tables are ignored. The file is found in this order: the
.B \-\-config\-path
option, the
.B VANTOR_CONFIG
environment variable, then
.IR $HOME/.config/vantor.toml .
At debug level the look-up of the last two steps is logged even when
.B \-\-config\-path
named the file: "VANTOR_CONFIG is set: PATH" alone when the variable is set, otherwise
"VANTOR_CONFIG is not set" and "Using default config path: PATH". The path that
.B \-\-config\-path
gave is never logged: those lines tell what vantor would have read without the option, not
which file it read.
.PP
A configuration that cannot be read stops the start (exit status 1). A
.I listen
address that cannot be resolved or bound is only logged, and vantor runs on with the entries
that started, or with none; a
.I connect
address is first used when a client arrives, so its problems are logged then. After starting
vantor, read its log or check the listening ports
.RB ( "ss \-ltn" ).
)";

}  // namespace

// The view refers to a string literal, which lives as long as the program, so a caller may keep it
// without copying. The constant stays private to this file, and this function is how man_page
// reaches it.
std::string_view configuration_section() { return kConfiguration; }

}  // namespace vantor::cli_text
