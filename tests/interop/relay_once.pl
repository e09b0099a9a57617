#!/usr/bin/perl
# Relays one CONNECT through a running proxy on 127.0.0.1:PORT to a destination of its own and
# checks every byte both ways: the destination must receive what was sent, and the client must
# get back the destination's own answer (the bytes reversed), which a proxy that loops the
# client's data back cannot fake. Needs nothing beyond perl-base, which every Debian system has.
# Usage: tests/interop/relay_once.pl [PORT]
use strict;
use warnings;
use IO::Socket::INET;
use Socket qw(inet_aton);

my $proxy_port = shift // 1080;
my $size = 1 << 20;

sub fail { print STDERR "relay_once: @_\n"; exit 1; }
$SIG{ALRM} = sub { fail("not done within 30 s") };
alarm 30;

sub read_exactly {
  my ($socket, $count) = @_;
  my $data = '';
  while (length $data < $count) {
    my $got = sysread $socket, $data, $count - length $data, length $data;
    fail("read: " . ($got // $!) . " after " . length($data) . " of $count bytes") unless $got;
  }
  return $data;
}

sub write_all {
  my ($socket, $data) = @_;
  for (my $sent = 0; $sent < length $data;) {
    my $put = syswrite $socket, $data, length($data) - $sent, $sent;
    fail("write: $!") unless defined $put;
    $sent += $put;
  }
}

srand($$ ^ time);
my $payload = join '', map { chr int rand 256 } 1 .. $size;

my $listener = IO::Socket::INET->new(LocalAddr => '127.0.0.1', LocalPort => 0, Listen => 1)
  or fail("listen: $!");
my $port = $listener->sockport;
defined(my $destination = fork) or fail("fork: $!");
if ($destination == 0) {
  alarm 30;  # the child's own: a fork does not inherit the parent's
  my $peer = $listener->accept or fail("accept: $!");
  my $got = read_exactly($peer, $size);
  fail("the destination received other bytes than were sent") unless $got eq $payload;
  write_all($peer, scalar reverse $got);
  close $peer;
  exit 0;
}
close $listener;

my $proxy = IO::Socket::INET->new(PeerAddr => '127.0.0.1', PeerPort => $proxy_port)
  or fail("connect to 127.0.0.1:$proxy_port: $!");
write_all($proxy, "\x05\x01\x00");
my $method = read_exactly($proxy, 2);
fail("method reply " . unpack('H*', $method)) unless $method eq "\x05\x00";
write_all($proxy, "\x05\x01\x00\x01" . inet_aton('127.0.0.1') . pack('n', $port));
my $reply = read_exactly($proxy, 10);
fail("CONNECT reply " . unpack('H*', $reply)) unless substr($reply, 0, 4) eq "\x05\x00\x00\x01";

write_all($proxy, $payload);
my $answer = read_exactly($proxy, $size);
fail("the client got back other bytes than the destination sent") unless $answer eq reverse $payload;
waitpid $destination, 0;
fail("the destination failed") unless $? == 0;
print "relayed $size bytes each way through 127.0.0.1:$proxy_port\n";
