/*
 * Builds the manual page as one roff string from a formatted title, prose held in string literals
 * and an OPTIONS section generated from kOptions. The literals are already roff and are appended
 * as they stand, while an option's long name, value name and help text are plain text and go
 * through roff_escape first. The CONFIGURATION text comes from configuration_section. Pieces are
 * joined without a separator, so each one has to end in a line break: a request such as .SH is
 * recognised only at the start of a line. No state is kept between calls.
 */
#include "cli_text/man_page.h"

#include <fmt/format.h>

#include "cli_text/help.h"
#include "cli_text/man_page_configuration.h"
#include "cli_text/options.h"

namespace vantor::cli_text {
namespace {

// Written directly in roff: a line that begins with a dot is a request, and other lines are filled
// into paragraphs, so line breaks in the prose carry no meaning. The text starts right after the
// opening parenthesis of the raw string, which puts .SH in the first column. Its "see LIMITS
// below" relies on man_page appending the CONFIGURATION section, where LIMITS is a subsection,
// after this one.
constexpr std::string_view kDescription = R"(.SH DESCRIPTION
.B vantor
forwards TCP connections. Its configuration file lists forwarding entries, each a local
.I listen
address and an upstream
.I connect
address. For every address that a
.I listen
text resolves to, vantor binds a listening socket; for every client that connects there it
opens one connection to the
.I connect
address and copies bytes both ways, unchanged and in order. When one side stops sending, the
other side sees the end of the stream (half-close) while bytes still flow the other way. The
connection ends when both sides have stopped sending or one side fails; its byte counts are
logged at debug level only. Unless an entry sets them (see LIMITS below), there are no
time-outs and no limit on the number of connections.
)";

// The sections that follow CONFIGURATION, from LOGGING to SEE ALSO. Log messages, metric names,
// exit codes and limits are typed out as text here, so a change of behaviour in the program has to
// be carried over by hand. In .BR and .BI lines the arguments alternate between two fonts and are
// joined without a space, which is how a comma stays attached to a bold word; an inline \fB needs
// its \fR or the bold runs on. When rewrapping, let no prose line begin with a dot or an
// apostrophe, or roff reads it as a request.
constexpr std::string_view kRest = R"(.SH LOGGING
Log lines go to standard error, in colour unless
.B NO_COLOR
is set (to any value, the empty one too), also when standard error is a file or a pipe: set
.B NO_COLOR
when redirecting it. The help, the usage errors and the failure report follow colour rules of
their own (see ENVIRONMENT). The
.I listen
address in a line's \fBTCP{...}\fR is the resolved address, not the text of the file.
Levels: error, warn, info (the default), debug (adds each connection, its byte counts when it
ends, and the configuration look-up) and trace (the same as debug). Under systemd, a report
of a configuration that cannot be read is in the journal only, not in the log files. With
.BR \-\-log\-dir ,
each line is also appended, without colour, to a file in that directory named
.BI vantor.log. YYYY\-MM\-DD
after the UTC date; a new file starts at midnight UTC. The directory is created when missing,
and files are never truncated or deleted by vantor.
.SH SIGNALS
SIGINT (Ctrl-C) and SIGTERM stop vantor: it logs "Nothing left to do, exiting..", writes what is
left of the file log and exits with status 0. Open connections are dropped. A signal that
arrives before the forwarders have started ends vantor the system's default way, without that
line. A stop does not wait for a reload or a name lookup: a reload still reading the file or
resolving a
.I listen
name is abandoned with nothing more changed, and lookups that the system's resolver still
holds are left behind.
.PP
SIGHUP (\fBsystemctl reload vantor\fR) reloads the configuration without dropping a
connection. vantor reads the file it read at start (the same path, even when
.B VANTOR_CONFIG
has changed since) and checks it whole. If that fails, nothing changes and the error is logged,
with the file, line and column that a start-up report would show. Otherwise the entries are
compared with the running ones by their
.I listen
and
.I connect
texts as written. An entry in both files is left alone: its sockets stay open and its
connections go on. An entry with the same
.I listen
text and another
.I connect
(or other
.BR allow ,
.BR deny ,
.BR proxy_protocol ,
.B accept_proxy_protocol
or upstream keys)
keeps its listening sockets, and its new clients get the new settings while open connections
stay with the old upstream. An entry only in the old file stops listening at once; the
clients already waiting in its queue are served like the others, and its connections run to
their end. An entry only in the new file starts as at start-up. An entry
in both files that has no listening socket at all (its
.I listen
could not be resolved, or every bind failed) starts again as a new one, after the removed
entries have stopped, and counts as started, so a reload retries it. The log shows
"Reloading configuration from PATH" and "Reload done: N started, N stopped, N changed,
N kept". Requests during a reload are merged into one more reload after it. The options are
not reloaded. SIGHUP never ends vantor, not even at start: requests that come before the
forwarders run are served as one reload once they do, which reads the file again.
The Windows service reloads on the paramchange control
(\fBsc.exe control vantor paramchange\fR); the Windows console has no reload request.
.SH MONITORING
With a
.B [metrics]
table (\fBlisten = "127.0.0.1:9464"\fR, and optional
.B allow
and
.B deny
lists with the rules of an entry's), vantor serves its counters for Prometheus at
.B /metrics
on every address the
.I listen
text resolves to: \fBGET\fR and \fBHEAD\fR over HTTP/1.1 and 1.0, in the Prometheus text
format. Other paths get 404, other methods 405, a malformed request 400; a request head over
8 KiB, or not complete within 5 seconds, closes the connection. At most four clients are
served at once. An address that cannot be bound is logged as an error and vantor runs on.
The series: \fBvantor_build_info\fR, \fBvantor_start_time_seconds\fR;
per entry (label \fBlisten\fR, the entry's text as written, and \fBentry="2"\fR and on for
later entries with the same text) \fBvantor_connections_total\fR,
\fBvantor_connections_active\fR, \fBvantor_connections_refused_total\fR (label
\fBreason\fR: \fBpolicy\fR for \fBallow\fR and \fBdeny\fR, and for an entry with
\fBaccept_proxy_protocol\fR also \fBunlisted_sender\fR, \fBproxy_header_missing\fR,
\fBproxy_header_malformed\fR, \fBproxy_header_too_long\fR, \fBproxy_header_truncated\fR
and \fBproxy_header_late\fR), \fBvantor_connection_limit_waits_total\fR (entries with
\fBmax_connections\fR only: clients accepted while the entry held it),
\fBvantor_accept_pauses_total\fR, \fBvantor_bytes_total\fR (label
\fBdirection\fR, \fBupstream\fR or \fBdownstream\fR; open connections included) and the
histogram \fBvantor_connection_duration_seconds\fR; per upstream of each entry (label
\fBupstream\fR, its address as written) \fBvantor_upstream_connections_total\fR,
\fBvantor_upstream_connections_active\fR, \fBvantor_upstream_connect_failures_total\fR (each
upstream a client was tried on), the histogram \fBvantor_upstream_connect_seconds\fR and
\fBvantor_upstream_up\fR (0 while failed connects or health checks have it out); per UDP
entry, instead of those, \fBvantor_udp_sessions_active\fR, \fBvantor_udp_sessions_total\fR,
\fBvantor_udp_datagrams_total\fR and \fBvantor_udp_bytes_total\fR (label \fBdirection\fR) and
\fBvantor_udp_dropped_datagrams_total\fR (label \fBreason\fR: \fBsend_buffer_full\fR,
\fBsend_failed\fR, \fBreceive_failed\fR, \fBnot_admitted\fR, \fBno_upstream\fR);
\fBvantor_reloads_total\fR (label \fBresult\fR), \fBvantor_config_last_reload_successful\fR,
\fBvantor_config_last_reload_success_timestamp_seconds\fR; and the \fBprocess_\fR series.
Every series is shown from the start, at 0. After a reload, kept entries and kept upstreams keep
their counts, removed ones leave once their last connection has ended, and new ones start at 0.
.PP
When
.B NOTIFY_SOCKET
is set (systemd's \fBType=notify\fR), vantor sends \fBREADY=1\fR once every entry has tried its
bind, \fBRELOADING=1\fR and then \fBREADY=1\fR around a reload, and \fBSTOPPING=1\fR when it
stops, each with a \fBSTATUS=\fR line of the entries listening and the connections open.
.SH EXIT STATUS
.TP
.B 0
Stopped by SIGINT or SIGTERM, or
.B \-\-help
or
.B \-\-version
was given. A run with
.B proxy = []
or in which nothing listens (every
.I listen
address failed to resolve or bind) also exits 0 when stopped. The status says nothing about
the connections: a connection's byte counts are logged only at debug level, and at info, the
default, a finished connection leaves no line.
.TP
.B 1
Start-up failed: the configuration file is missing, unreadable or invalid, or has no
.B proxy
key (\fBproxy = []\fR is valid and runs). A report on standard error says why. Addresses
that cannot be resolved, bound or reached do not stop the start; they are logged.
.TP
.B 2
The command line is wrong.
.TP
.B 101
A fatal error: the first log file could not be created, or the program could not start.
.SH ENVIRONMENT
.TP
.B VANTOR_CONFIG
The configuration file when
.B \-\-config\-path
is not given.
.TP
.B NO_COLOR
Turns colour off, by a rule that differs with the output: log lines when it is set to any
value, the empty one too; the help and usage errors when it is not empty; the failure report
when it is not
.B 0
(the empty value included), unless
.B FORCE_COLOR
or
.B CLICOLOR_FORCE
forces colour there.
.PP
Three outputs are coloured, each by its own rule; a variable whose value is not valid text
counts as unset.
.TP
Log lines on standard error
Coloured unless
.B NO_COLOR
is set, whether standard error is a terminal, a file or a pipe. No other variable counts. The
log files are never coloured.
.TP
The help and usage errors
Decided for each stream (standard output for
.BR \-\-help ,
standard error for a usage error) by the first of these that applies:
.B NO_COLOR
not empty, no colour;
.B CLICOLOR_FORCE
not empty, colour, also into a file or a pipe;
.B CLICOLOR
set to
.BR 0 ,
no colour; the stream is not a terminal, no colour;
.B TERM
unset or other than
.BR dumb ,
colour. With
.B TERM=dumb
the texts are coloured only when
.B CLICOLOR
or
.B CI
is set.
.TP
The failure report
Written to standard error when the start fails, and decided by the first of these that
applies:
.B FORCE_COLOR
set to anything but
.B false
or digits that are all zeros, a leading + allowed (\fB0\fR, \fB00\fR, \fB+0\fR), the
empty value and
.B true
included, colour; when
.B FORCE_COLOR
is unset,
.B CLICOLOR_FORCE
set and not
.BR 0 ,
colour;
.B NO_COLOR
set and not
.B 0
or
.BR TERM=dumb ,
no colour; otherwise colour when standard error is a terminal or
.B IGNORE_IS_TERMINAL
is set and not
.BR 0 .
.SH FILES
.TP
.I /etc/vantor/vantor.toml
The configuration of the packaged service (\fBvantor.service\fR).
.TP
.I /var/log/vantor
Its log directory.
.SH EXAMPLES
Forward local port 8080 to port 8000 with debug logging and daily log files:
.PP
.nf
.RS
vantor \-c vantor.toml \-l debug \-d logs
.RE
.fi
.SH SEE ALSO
.BR systemctl (1),
.BR systemd.service (5)
)";

// `-c, --config-path <CONFIG_PATH>` in bold and italics.
std::string option_tag(Option o) {
  // Long names contain hyphens, so they are escaped: c and config-path become \fB\-c\fR,
  // \fB\-\-config\-path\fR. The result has to stay on one line, because .TP in man_page takes
  // exactly the next line as the tag.
  std::string tag =
      fmt::format("\\fB\\-{}\\fR, \\fB\\-\\-{}\\fR", short_letter(o), roff_escape(long_name(o)));
  // An option without a value ends after its long name; one with a value gets the value name in
  // italics, set off by a blank that stands outside the font change.
  if (takes_value(o)) tag += fmt::format(" \\fI{}\\fR", roff_escape(value_name(o)));
  return tag;
}

}  // namespace

// Works in a single pass that looks only at input characters, so the backslashes it writes are
// never escaped again. Input must be plain text: a string that already holds \- would come out as
// \e\- and print its backslash. For example, a hyphen, an x, a line break and .y become \-x, the
// line break and \&.y. Empty text gives an empty string.
std::string roff_escape(std::string_view text) {
  std::string out;
  // A lower bound only: each escape makes the output longer than the input, and the string then
  // grows by itself.
  out.reserve(text.size());
  // The first character counts as the start of a line, since callers may place the text there.
  // Where the text lands in the middle of a line instead, as a long name does in option_tag, an
  // extra \& would do no harm because it prints nothing and has no width.
  bool line_start = true;
  for (char c : text) {
    // A dot or apostrophe is special only as the first character of a line, so "1.0" passes
    // unchanged while ".5" becomes \&.5. The character itself is still appended by the branches
    // below.
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    // A bare backslash would start an escape sequence and swallow the characters after it; \e
    // prints the escape character itself.
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      // An unescaped hyphen may be typeset as a typographic hyphen, which breaks searching for an
      // option or copying it into a shell; \- gives the minus form used for options.
      out += "\\-";
    } else {
      out += c;
    }
    // Set after the current character has been handled, so the flag describes the next one. Help
    // text of several lines therefore has every line protected, not just the first.
    line_start = c == '\n';
  }
  return out;
}

// The order of the appends is the order of the printed sections. Only the title block and the
// option entries pass through fmt::format; the long literals are appended directly because they
// contain braces, as in TCP{...}, which fmt would take for replacement fields.
std::string man_page() {
  // .TH has to come before any section, as it sets up the page's header and footer. The quotes
  // keep "vantor" and the version together as one argument. The NAME line keeps the form name, \-,
  // short description, which the tools that index manual pages for whatis and apropos parse.
  std::string page = fmt::format(
      ".TH VANTOR 1 \"\" \"vantor {}\" \"User Commands\"\n"
      ".SH NAME\nvantor \\- forward TCP connections\n"
      ".SH SYNOPSIS\n.B vantor\n[\\fIOPTIONS\\fR]\n",
      kVersion);
  page += kDescription;
  page += ".SH OPTIONS\n";
  for (Option o : kOptions) {
    // .TP takes the next line as the tag and sets what follows as its indented body, so tag and
    // help need lines of their own. The tag is already roff and must not be escaped again; the
    // help is the plain text that the help listing shows, so it is escaped here.
    page += fmt::format(".TP\n{}\n{}\n", option_tag(o), roff_escape(option_help(o)));
  }
  // Begins with its own .SH, which also ends the indentation left by the last .TP entry.
  page += configuration_section();
  page += kRest;
  return page;
}

}  // namespace vantor::cli_text
