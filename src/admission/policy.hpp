// The server's whole policy under pressure, in one place: what each pool
// holds, what strangers may take of it, and why. The PC itself and the
// clients that proved who they are (standing.hpp) keep reserves, or for
// buffered bytes their bound; strangers share what is left after them, each
// address and /64 no more than its share, so that neither one address nor
// many can take the rest.
#pragma once

#include <chrono>
#include <cstddef>

namespace velto::admission::policy {

using namespace std::chrono_literals;
inline constexpr std::size_t KiB = 1024;
inline constexpr std::size_t MiB = 1024 * KiB;

// --- Connection slots ---------------------------------------------------
// A household or a studio: a few dozen browsers with a few pages each; the
// 1,000-phone relay bench holds 3,000 from loopback. Lowered to what the
// descriptor limit leaves (connection_slots.hpp); the shares below scale.
inline constexpr std::size_t connections = 4096;
// Only the PC may use these: OBS with many sources, the dashboard and the
// tray always get in, whatever known holders and strangers hold.
inline constexpr std::size_t pc_reserved_connections = connections / 8;
// Every known holder together (a household's phones, browsers, a second
// PC's OBS): strangers cannot take these, and a first pairer, a few phones
// of them, cannot take the strangers' or the PC's.
inline constexpr std::size_t known_connections = connections / 4;
// One administrator session or the receiver key: a browser opens six per
// host and a page touches a few hosts. Its connections past this count as a
// stranger's.
inline constexpr std::size_t connections_per_known_holder = 32;
// One phone's credential: its page's fetches and polls (six per host over
// HTTP/1.1, one over HTTP/2) and a reload's while the old ones close.
inline constexpr std::size_t connections_per_phone = 8;
// Every phone's credential together, half of the known holders' (64 phones
// at their bound): a first pairer's claims cannot take the sessions' and
// the receiver's.
inline constexpr std::size_t phone_connections = known_connections / 2;
// Sessions and the receiver key together: the rest of the class but a
// quarter of it, which stays the phones'.
inline constexpr std::size_t session_connections = known_connections - known_connections / 4;
static_assert(phone_connections < known_connections && session_connections < known_connections);
// Strangers share the rest; at their share a newcomer makes room by ending
// a stranger connection of the group holding the most (never a known one or
// the PC's), the one idle longest of its address holding the most.
inline constexpr std::size_t stranger_connections = connections - pc_reserved_connections - known_connections;
// One stranger address: what one browser (six per host, a page a few
// hosts) could ever need, with room to spare.
inline constexpr std::size_t connections_per_address = 256;
// One stranger /64 (an IPv4 address is its own): one host may use every
// address in it, so it gets no more than a few addresses' worth.
inline constexpr std::size_t connections_per_stranger_group = 4 * connections_per_address;
// A TLS connection holds 70-90 KiB (Asio's stream buffers, the BIO pair,
// OpenSSL's state) where a plain one holds ~13 KiB: a stranger's takes this
// many places of its address's, group's and class's shares, so strangers'
// TLS connections hold no more than their plain ones could.
inline constexpr std::size_t stranger_tls_connection_places = 6;
// Loopback connections accepted and waiting for a worker to ask the kernel
// who holds their other end (not yet counted in these slots): past it the
// accept loop asks itself, so a connect flood slows accepting instead of
// holding descriptors nobody counts.
inline constexpr std::size_t owner_lookups_waiting = 32;
// Strangers' idle deadline shrinks as they fill their share (from half of it
// on), down to this: a held connection must be used to be kept.
inline constexpr auto stranger_idle_floor = 5s;

// --- Buffered bytes (headers, request bodies being read, answers not yet sent)
// What a household's uploads need at once (a profile import, SDP offers),
// with room to spare.
inline constexpr std::size_t buffer_bytes = 32 * MiB;
// Only the PC may use the last quarter: its OBS pages and their uploads
// never wait for anyone else's bytes.
inline constexpr std::size_t pc_buffer_reserve = buffer_bytes / 4;
// One administrator session or the receiver key: a profile import (the
// largest body, 2 MiB) with its head and answer.
inline constexpr std::size_t buffer_bytes_per_known = 2 * MiB + 512 * KiB;
// One phone's credential: its largest bodies (an offer of up to 128 KiB,
// the answer it polls for and its capabilities of up to 64 KiB each) and its
// camera page (some 140 KiB) on a few connections at once; real offers and
// candidates take a few KiB.
inline constexpr std::size_t buffer_bytes_per_phone = 512 * KiB;
// Every known holder together, six sessions' worth.
inline constexpr std::size_t known_buffer_bytes = buffer_bytes / 2;
// Every phone's credential together, half of the known holders' (sixteen
// phones at their bound): however many sources a first pairer claims, the
// sessions and the receiver keep the other half.
inline constexpr std::size_t phone_buffer_bytes = known_buffer_bytes / 2;
// Sessions and the receiver key together: the rest of the class but a
// quarter of it (eight phones at their bound), which stays the phones'.
inline constexpr std::size_t session_buffer_bytes = known_buffer_bytes - known_buffer_bytes / 4;
static_assert(phone_buffer_bytes < known_buffer_bytes && session_buffer_bytes < known_buffer_bytes);
// Every stranger together: what is left beside the PC's reserve and the
// known holders' bound, so a spent stranger delays neither.
inline constexpr std::size_t stranger_buffer_bytes = buffer_bytes - pc_buffer_reserve - known_buffer_bytes;
// One IPv6 /64 (or one IPv4 address) of strangers: a host may use every
// address of its /64, so its addresses share a third of the class.
inline constexpr std::size_t stranger_buffer_bytes_per_group = stranger_buffer_bytes / 3;
// One stranger address: a few offers or a dashboard page on many connections.
inline constexpr std::size_t stranger_buffer_bytes_per_address = buffer_bytes / 16;
static_assert(pc_buffer_reserve + known_buffer_bytes + stranger_buffer_bytes <= buffer_bytes);
// A stranger group, or an address within its group, holding less than this
// part of a group's share (some 85 KiB, more than a new phone's heads, offer
// and candidates), and less than half of what stranger groups hold on
// average, is never shed for another's newcomer: many tiny groups, or many
// tiny addresses of one, cannot aim the shedding at a phone, and many groups
// just under the part cannot make every group unsheddable.
inline constexpr std::size_t stranger_shed_floor_parts = 32;
// What a request costs before its headers (its record, nghttp2's stream, a
// parser), charged with the headers it has decoded.
inline constexpr std::size_t request_cost = 1 * KiB;
// An HTTP/1.1 head costs its bytes twice (read, then parsed into fields)
// and this much per field; a head of many tiny fields past what is charged
// for it is answered 431.
inline constexpr std::size_t header_field_cost = 64;
// An HTTP/2 stream from its head until it ends, answered or not: its record
// (~600 B), nghttp2's stream and the item queued for its answer (~500 B) and
// its map node, with room. Answers a closed window holds back are so charged
// too, and past its holder's share a new stream is refused.
inline constexpr std::size_t stream_cost = 1 * KiB + 512;
// What an answer holds beside its owned body and fields (its status line,
// Date, Content-Length), and what a route not yet answered is charged for
// its first answer before its handler runs.
inline constexpr std::size_t answer_floor = 1 * KiB;
// The kernel's send queue of a stranger's socket (it keeps twice this for its
// bookkeeping): a peer that never reads is not autotuned to 4 MiB of kernel
// memory per connection, and the strangers' connections together hold some
// 80 MiB of it at most; a page still loads at megabytes a second over a
// LAN's round trips. The PC's sockets keep autotuning.
inline constexpr std::size_t stranger_send_buffer = 16 * KiB;

// --- HTTP/2 ---------------------------------------------------------------
// Streams of one connection whose request is still incomplete; a browser
// uploads a few bodies at once, the rest of its 100 streams are complete
// GETs. Past it: RST_STREAM(REFUSED_STREAM), which a client may retry.
inline constexpr std::size_t incomplete_streams_per_connection = 16;
// A writer with answers waiting must take at least this much within the idle
// limit, or the connection ends: a window opened by a byte at a time is a stall.
// The same holds for an HTTP/1.1 answer the socket takes slowly.
inline constexpr std::size_t stall_progress_bytes = 16 * KiB;
// One HTTP/2 connection reads at most this much before the worker's other
// connections and timers get their turn: a peer that keeps the socket full
// of frames nghttp2 skips cannot keep a worker to itself.
inline constexpr std::size_t h2_read_bytes_per_turn = 64 * KiB;
// Frames an HTTP/2 peer may send that carry no request and move none on
// (PINGs, SETTINGS again, window nothing waits for, priorities, unknown
// types) before it makes progress again: a browser sends a handful between
// requests. Past it: GOAWAY(ENHANCE_YOUR_CALM).
inline constexpr std::size_t h2_idle_frames = 256;
// A worker takes its connections' input in turns by holder (http/turns.hpp)
// for at most this long before its other completions (timers, writes, new
// connections) run: OBS's input waits no longer than this behind a flood,
// and the input of connections already closed goes at once, not one a round.
inline constexpr auto worker_turns_slice = 1ms;
// Decoded header bytes an HTTP/2 peer may send before it acknowledges our
// SETTINGS, which is when our empty HPACK table takes effect: a browser's
// first requests hold a few KiB; a peer that never acknowledges cannot go on
// naming 4 KiB fields of the default table by a byte each.
inline constexpr std::size_t h2_header_bytes_before_settings_ack = 64 * KiB;
// A body is read a few KiB at a time, each read charged before it is made, so a
// head that announces a large body holds no more than what came.
inline constexpr std::size_t body_read_bytes = 16 * KiB;

// --- Relay sessions ---------------------------------------------------------
// What the relay's sessions of ids no profile names (a new phone before its
// source is added, or a stranger's claims) hold together, counted as stored:
// some 400 real new phones (an offer, capabilities and candidates are about
// 20 KiB) or 70 sessions filled to every per-value bound. Past it the oldest
// idle one goes, else the store is refused; configured sources never count.
inline constexpr std::size_t relay_made_up_bytes = 8 * MiB;

// --- Lanes ------------------------------------------------------------------
// Waiting jobs go by class (lane.hpp): the PC's first, then known clients',
// then strangers' one per address group in turn, so a queue of strangers'
// jobs delays the PC or a known client by the one job already running.
// File work: settings, profiles, pairing and relay writes. Claims of
// made-up ids take one place together, however many wait (api/pairing.hpp).
inline constexpr unsigned blocking_threads = 2;
inline constexpr std::size_t blocking_jobs = 512;
// Only the PC may take these: OBS's answers and the dashboard's writes find
// a place whatever known clients and strangers hold.
inline constexpr std::size_t blocking_pc_reserved_jobs = blocking_jobs / 8;
// Every known holder together, beside the strangers' share: a household's
// phones and browsers.
inline constexpr std::size_t blocking_known_jobs = blocking_jobs / 4;
// One known holder by its proof (a browser's session, an OBS): a few
// writes at once, wherever it connects from.
inline constexpr std::size_t blocking_jobs_per_known = 16;
// One phone's credential: an offer per receiver and a settings write or two.
inline constexpr std::size_t blocking_jobs_per_phone = 4;
// Every phone's credential together, half of the known holders' (sixteen
// phones at their bound): a first pairer's claims leave the sessions' and
// the receiver's half.
inline constexpr std::size_t blocking_phone_jobs = blocking_known_jobs / 2;
// Sessions and the receiver key together: the rest of the class but a
// quarter of it, which stays the phones'.
inline constexpr std::size_t blocking_session_jobs = blocking_known_jobs - blocking_known_jobs / 4;
static_assert(blocking_phone_jobs < blocking_known_jobs && blocking_session_jobs < blocking_known_jobs);
// Strangers (a new phone's claim) share the rest, one address group no
// more than an eighth of the lane.
inline constexpr std::size_t blocking_stranger_jobs = blocking_jobs - blocking_pc_reserved_jobs - blocking_known_jobs;
inline constexpr std::size_t blocking_jobs_per_address = blocking_jobs / 8;
// Argon2id (19 MiB, 2 passes each): one processor at most. One holder (the
// PC, a known client's proof, a stranger group: another local account is
// one) gets no more than two hashes in flight.
inline constexpr unsigned hashing_threads = 1;
inline constexpr std::size_t hashing_jobs_per_address = 2;
// The PC's own sign-in and set-up: its two, whatever anyone else sends.
inline constexpr std::size_t hashing_pc_reserved_jobs = hashing_jobs_per_address;
// A signed-in administrator's password change, beside strangers' sign-ins.
inline constexpr std::size_t hashing_known_jobs = 2;
// Sign-ins from the LAN (a stranger until signed in), three groups at once.
inline constexpr std::size_t hashing_stranger_jobs = 6;
inline constexpr std::size_t hashing_jobs = hashing_pc_reserved_jobs + hashing_known_jobs + hashing_stranger_jobs;


// --- Work a request may ask for -----------------------------------------
// A QR code's text: the dashboard's own addresses (a host name of up to 253
// bytes, a port, an id of up to 135) fit with room; more would let anyone
// have the worker draw symbols of up to 177 x 177 modules.
inline constexpr std::size_t qr_value_bytes = 512;

}  // namespace velto::admission::policy
