#pragma once
// Every tunable of the transport in one place, with its unit and the reason for its value.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace orvik::transport {

using namespace std::chrono_literals;

// --- Defaults of EndpointConfig -------------------------------------------------------------

// A PING goes out after this much quiet, so NAT bindings and the peer's idle timer stay fresh.
inline constexpr std::chrono::milliseconds kDefaultKeepAlive = 10s;
// Idle timeout offered to the peer (the smaller of both sides wins). With a keep-alive every 10 s
// a live peer is never idle this long, and a vanished peer is noticed at most 15 s after its last
// packet: one lost keep-alive still has its probe retransmissions inside the window.
inline constexpr std::chrono::milliseconds kDefaultIdleTimeout = 15s;
// Initial flow-control windows we grant the peer, bytes.
inline constexpr std::uint64_t kDefaultStreamReceiveWindow = 262'144;
inline constexpr std::uint64_t kDefaultConnectionReceiveWindow = 2'097'152;
// Ceilings for ngtcp2's window auto-tuning, bytes. The windows above are where a connection
// starts; a reader that keeps up lets ngtcp2 double them until the bandwidth-delay product fits.
// A slow reader never grows them, so backpressure still holds at the initial size.
inline constexpr std::uint64_t kMaxStreamReceiveWindow = 16ull << 20;
inline constexpr std::uint64_t kMaxConnectionReceiveWindow = 24ull << 20;

// --- Connection setup ------------------------------------------------------------------------

// Length of every connection id we issue, bytes. Fixed, so short-header packets can be routed
// by their first bytes.
inline constexpr std::size_t kConnectionIdLength = 16;
// A dial with no answer for this long starts over with a fresh connection attempt (next known
// address first). The caller's own deadline decides when to give up.
inline constexpr std::chrono::milliseconds kHandshakeAttemptTimeout = 5s;
// A connect attempt that heard nothing for this long is started over as soon as the node's process
// answers a ping: its first retransmission (about a second in) was already due.
inline constexpr std::chrono::milliseconds kUnheardAttemptAge = 1s;
// An address where another key answered our dial is not dialled for that node again for this
// long, nor taken back from address updates: anyone on a LAN can announce any address for any
// node, and the same impostor heard again must not cost every later connect a round trip.
inline constexpr std::chrono::milliseconds kRefusedAddressHold = 60s;
// Once another key answered at every known address and no relay is left, a connect still waits
// this long for a new address before it fails: a host's LAN beacon (every 2 s) may come just after
// an impostor's.
inline constexpr std::chrono::milliseconds kRefusedGrace = 3s;
// A server-side handshake that has not completed by then is dropped.
inline constexpr std::chrono::milliseconds kServerHandshakeTimeout = 10s;
// Peer-opened bidirectional streams we allow at once; credit is returned as streams close.
inline constexpr std::uint64_t kMaxConcurrentBidiStreams = 1024;
// Connections that finished their handshake but were not yet taken by accept().
inline constexpr std::size_t kMaxAcceptBacklog = 128;
// Server connections still in their handshake; further Initial packets are dropped.
inline constexpr std::size_t kMaxPendingHandshakes = 256;
// Above this many, a UDP client must first prove its address with a Retry (one round trip more,
// no state on our side until it comes back).
inline constexpr std::size_t kRetryAbovePendingHandshakes = 32;
// Handshakes one IP address may have open before its further Initials meet a Retry, and the most
// it may have open even with proven addresses (several viewers can share one NAT address).
inline constexpr std::size_t kMaxUnvalidatedHandshakesPerAddress = 8;
inline constexpr std::size_t kMaxPendingHandshakesPerAddress = 64;
// Handshakes one node may have open through relays; the relay vouches for the node id, so more
// Initials from it are dropped.
inline constexpr std::size_t kMaxPendingHandshakesPerNode = 8;
// How long a Retry token is accepted.
inline constexpr std::chrono::milliseconds kRetryTokenLifetime = 10s;

// --- Streams ---------------------------------------------------------------------------------

// A stream accepts writes up to the peer's current flow-control limit (what may be sent), but
// always at least this much beyond the acknowledged data, so small writes never wait a round
// trip for credit, bytes.
inline constexpr std::uint64_t kStreamSendSlack = 64 * 1024;
// Flow-control credit handed back by reads that is worth a write pass of its own, bytes.
inline constexpr std::size_t kCreditWriteBytes = 64 * 1024;
// Hard ceiling of unacknowledged plus unsent bytes held per stream.
inline constexpr std::uint64_t kStreamSendBufferMax = kMaxStreamReceiveWindow;
// Stream data is stored in blocks of this size, bytes (one allocation per block, not per packet).
inline constexpr std::size_t kStreamBlockSize = 64 * 1024;
// Pieces of one stream's unsent data offered to QUIC per packet. Pieces end only at block
// boundaries, so even two cover more than the largest packet; the rest is headroom.
inline constexpr std::size_t kMaxStreamPiecesPerWrite = 16;

// --- Datagrams -------------------------------------------------------------------------------

// QUIC payload per UDP datagram on a direct path across a network. A connection may move between
// paths underneath QUIC, so it cannot rely on a discovered MTU: this size fits every IPv6 path
// (minimum MTU 1280) and so every path it can be moved to.
inline constexpr std::size_t kDefaultUdpPayload = 1200;
// On a loopback path the MTU is 64 KiB and nothing can shrink it, and a relay carries packets over
// TCP where size is free: bigger packets cut the per-packet cost (crypto calls, ACKs, syscalls or
// relay frames) several times over.
inline constexpr std::size_t kLargeUdpPayload = 16 * 1024;
// Largest datagram we accept; advertised as max_udp_payload_size.
inline constexpr std::size_t kMaxUdpPayload = 65'527;
// One GSO send carries at most this many segments and bytes (kernel limits: 64 segments,
// 64 KiB of UDP payload).
inline constexpr std::size_t kMaxGsoSegments = 64;
inline constexpr std::size_t kMaxGsoBytes = 65'000;
// A direct path whose least round trip is below this is not paced: its packet gaps are shorter than
// a loaded event loop's late wake-ups, and pacing there cut page loads and bulk on a 1 ms LAN.
inline constexpr std::chrono::milliseconds kPacingMinRtt = 5ms;
// Bursts one connection may send per write pass before yielding to other work.
inline constexpr int kMaxBurstsPerPass = 8;
// Datagrams (or GRO-coalesced buffers) fetched by one recvmmsg call, and the rounds per wake-up.
inline constexpr std::size_t kRecvBatch = 16;
inline constexpr int kMaxRecvRounds = 8;
inline constexpr std::size_t kRecvBufferBytes = 65'536;
// Socket buffer sizes we ask for, bytes; the kernel caps them at net.core.[rw]mem_max unless
// we are allowed to force them.
inline constexpr int kSocketBufferBytes = 8 << 20;

// --- Paths -----------------------------------------------------------------------------------

// How often the endpoint looks after its peers' paths while any of them is in use.
inline constexpr std::chrono::milliseconds kPathTick = 250ms;
// A peer with no connection for this long is forgotten.
inline constexpr std::chrono::seconds kPeerLinger = 30s;
// Peers whose paths are looked after at once; relayed strangers beyond this are not remembered.
inline constexpr std::size_t kMaxPeers = 4'096;
// The direct path in use is pinged this often; a silent one is dropped after kDirectTrust, so a
// dead path falls back to the relay within about three seconds. The pongs also show a restarted
// peer (its new instance), and a host that restarts in less than a ping interval is noticed only
// at the next ping: at this interval a viewer is back within the 3 s reconnect wait plus half a
// second plus a connect.
inline constexpr std::chrono::milliseconds kDirectKeepInterval = 500ms;
inline constexpr std::chrono::milliseconds kDirectTrust = 3s;
// A direct path in use whose last ping is unanswered is pinged again after this long (or two
// round trips, if longer) rather than a whole keep interval later: a restarted peer is then found
// at its address within about a path tick of its start.
inline constexpr std::chrono::milliseconds kDirectRetryInterval = 250ms;
// Candidates are pinged this often while no direct path works (and so found again this soon).
inline constexpr std::chrono::milliseconds kProbeInterval = 2s;
// An address that answered within kLostPathMemory is asked at the keep interval instead: the peer
// was just there, most likely it is restarting there, and its answer is what brings us back.
inline constexpr std::chrono::seconds kLostPathMemory = 30s;
// With a working direct path, other candidates are still tried now and then for a better one.
inline constexpr std::chrono::milliseconds kSpareProbeInterval = 10s;
// Our addresses go to the peer through the relay this often while no direct path works.
inline constexpr std::chrono::milliseconds kOfferInterval = 5s;
// Unanswered pings are forgotten after this long.
inline constexpr std::chrono::milliseconds kPingLifetime = 5s;
// Another candidate replaces the one in use only when its round trip is clearly shorter.
inline constexpr double kSwitchRttRatio = 0.5;
// Direct addresses kept per node (the newest), in the address book and as path candidates.
inline constexpr std::size_t kMaxCandidates = 32;
inline constexpr std::size_t kMaxPendingPings = 64;

// --- Buffers and queues ----------------------------------------------------------------------

// Free stream blocks kept for reuse, process-wide (8 MiB at most); more are given back to the heap.
inline constexpr std::size_t kMaxPooledBlocks = 128;
// Relayed frames waiting for the endpoint's strand; beyond this they are dropped, as a full socket
// buffer would drop datagrams.
inline constexpr std::size_t kMaxInboxFrames = 4'096;
// Buffers of processed inbox frames kept for reuse.
inline constexpr std::size_t kMaxInboxSpares = 256;
// Shared keys of path messages cached per endpoint; a flood of fresh keys only costs
// recomputation, never memory.
inline constexpr std::size_t kMaxCachedPathKeys = 4'096;

// --- Stateless reset -------------------------------------------------------------------------

// Stateless resets answer packets for unknown connections; a token bucket keeps them from
// being an amplifier: at most this many in a burst, refilled at kResetsPerSecond.
inline constexpr int kResetBurst = 32;
inline constexpr int kResetsPerSecond = 64;
// Size of the packet that tests whether a restarted peer still knows a connection: large enough
// for a full-size stateless reset in answer (RFC 9000 10.3), bytes.
inline constexpr std::size_t kProbePacketBytes = 64;
// Packets shorter than this are never answered with a reset (RFC 9000 10.3: 21 bytes minimum,
// and the reset must be smaller than what triggered it).
inline constexpr std::size_t kMinPacketForReset = 22;
// Times we repeat our CONNECTION_CLOSE to a peer that keeps sending during the closing period.
inline constexpr int kMaxCloseRepeats = 16;
// An ended connection stays this many PTOs (RFC 9000 10.2) before it is forgotten, so the peer's
// packets still in flight are recognised and dropped.
inline constexpr int kLingerPtos = 3;
// A closing connection lives at least this long (or kLingerPtos PTOs, if longer) and repeats its
// CONNECTION_CLOSE on a timer meanwhile, also to a silent peer: one lost close must not leave the
// peer waiting for its idle timeout.
inline constexpr std::chrono::milliseconds kMinClosingPeriod = 2s;
// Gaps between those unprompted repeats: the first is the PTO within these bounds, each next one
// doubles up to the last bound.
inline constexpr std::chrono::milliseconds kCloseRepeatMinGap = 25ms;
inline constexpr std::chrono::milliseconds kCloseRepeatFirstGapMax = 250ms;
inline constexpr std::chrono::milliseconds kCloseRepeatMaxGap = 500ms;
// Endpoint close: how long it waits for a full socket buffer to take the last packets (closes
// included) before the sockets go.
inline constexpr std::chrono::milliseconds kCloseFlushLimit = 200ms;

}  // namespace orvik::transport
