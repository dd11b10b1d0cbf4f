#pragma once
#include <cstddef>
#include <cstdint>

// Every fixed number of the server lives here, so a reader can see all its limits at once.

// Clients are built against this port; --port moves both listeners for a test or a second instance.
constexpr uint16_t SrvPort = 50200;
// The default bound on the player store, which only grows: a player record with its map node is
// about 120 bytes, so a million players hold about 120 MB, well within a small server's memory.
constexpr uint64_t MaxPlayers = 1000000;
// 5 Hz is smooth enough for a maze walk at 0.3 cells/s and cheap enough for thousands of players.
constexpr uint32_t TickUs = 200000;
// 2 s of ticks: the status page's polling interval, so each of its readings holds the worst tick
// since the one before.
constexpr uint32_t WorstTicks = 10;
// How stale /metrics' count of open descriptors may be: an alert on it waits minutes, and a fresh
// count at every scrape would cost the loop milliseconds at every health check.
constexpr uint32_t FdCountMs = 10000;
// However long a tick takes, the next one starts no sooner than this after it ends, so reads,
// joins and /metrics keep getting served when ticks fill the interval (more players than one core
// carries): the tick's priority would otherwise shut them out entirely.
constexpr uint32_t IoSliceUs = 20000;
// The one campaign room: small enough that a player meets its walls within a minute.
constexpr uint32_t RoomWidth = 10;
// Thousandths of a cell per second: a cell takes about 3.3 s to cross.
constexpr int32_t Speed = 300;
// The client draws a 7x7 window, so 3 cells on each side of the player's cell.
constexpr int ViewRadius = 3;
// A first request is a handful of header lines; 8 KiB matches common HTTP servers' header limit,
// and anything beyond it is not a client of ours.
constexpr size_t MaxRequest = 8192;
// Commands are one letter and control frames carry at most 125 bytes; 4 KiB still admits a
// chatty client's text while keeping each connection's unread input within one socket read.
constexpr size_t MaxFramePayload = 4096;
// WebSocket control frames (close, ping, pong) carry at most 125 bytes, so that one always fits
// the short length form and can be slipped between the pieces of a fragmented message. A peer
// that declares more, or fragments one, is broken, whatever MaxFramePayload would admit.
constexpr size_t MaxControlPayload = 125;
// A live client's output never queues here: the kernel socket buffers absorb megabytes first.
// Bytes piling up past 64 KiB (about 850 roomdata frames) mean a peer that stopped reading long
// ago; the bound caps the worst case at about 1.3 GB for 20,000 connections.
constexpr size_t MaxQueuedOutput = 64 * 1024;
// A session's kernel send buffer (the kernel doubles it, for its own bookkeeping): 128 KiB holds
// six minutes of frames, more than any stall a live peer recovers from, where the kernel's own
// tuning would let a peer that stopped reading pin 4 MB of kernel memory before its queue here
// began to grow. So a slow reader is found within seconds of filling it, whatever it sends.
constexpr int SessionSendBuffer = 64 * 1024;
// The tick builds and sends its players in batches of this many. One io_uring_enter carries a
// whole batch, so each kernel entry (a TLB flush on hosts with page-table isolation and no PCID)
// is shared by hundreds of sends; the batch's frames (18 KB) and log lines (about 40 KB) still sit
// in the cache between being built and being sent.
constexpr size_t TickBatch = 256;
// Sessions read through io_uring are collected this often (and before each tick): a command waits
// at most this long, a ping's pong too, while the loop wakes 200 times a second instead of once
// or twice per command.
constexpr unsigned ReadDrainMs = 5;
// Receives one session hands on per tick: 16 KiB of full buffers, 80 KiB a second, a hundred times
// what the busiest honest client sends (40 commands a second). A session that sends more waits
// for the next tick with the rest in its socket, so that TCP slows it down: one peer can keep
// neither a collection going nor the process busy, and the server stays idle enough to be run
// on time on a busy machine. The loop's own reads keep to the same share in bytes.
constexpr uint32_t ReadConnShare = 128;
// What one collection hands on at most, whatever the sessions send: more than a collection
// right after a tick of 19,000 players finds (about 2,500), and a tenth of a tick in time on a
// machine too slow or too busy for even that. Past either bound the rest stays queued in order
// for the loop's next pass, which runs due timers and the tick's next batch as well, so a crowd
// of flooders costs the others a pass, never a tick.
constexpr size_t ReadCollectMax = 4096;
constexpr unsigned ReadCollectMs = 20;
// While sessions say nothing, collections back off to this: an idle server wakes 25 times a
// second rather than 200, and a lone ping's pong is at most this late.
constexpr unsigned ReadDrainIdleMs = 40;
// The receive buffers the sessions share: a command is a few bytes and takes a whole buffer, a
// control frame or a long one spans two or more. A collection right after a tick of 19,000
// players finds about 2,500 commands; past 4,096, a session's receive stops until the buffers
// are back, and its data waits in its socket. 512 KiB, which every buffer soon touches: bigger
// buffers would cost their size per player at a thousand players.
constexpr unsigned ReadBuffers = 4096;
constexpr size_t ReadBufferBytes = 128;
// The same share for what the loop reads itself, in bytes.
constexpr size_t ReadShareBytes = ReadConnShare * ReadBufferBytes;
// Finished receives the kernel can hold for one collection; it keeps any beyond them too, at
// the price of stopping their receives, which are then made again.
constexpr unsigned ReadCompletions = 4096;
// The kernel's limit (somaxconn) rather than the usual 128: thousands of joins a second arrive
// while a tick runs, and an overflowing queue makes clients wait seconds for SYN retries.
constexpr int ListenBacklog = 4096;
// How long the loop runs ready callbacks before it looks at its timers again, so a due tick
// waits at most this long when thousands of connections are ready. Each look polls every ready
// socket again, so it is a time, not a count: a few hundred callbacks cost that poll each time.
constexpr uint32_t PassCheckUs = 5000;
// Log bytes held before a write is forced, whatever the loop is doing: a tick of 15,000 players
// logs about 2 MB, which goes out in pieces this size, so the log's memory stays small and fixed
// (a write this big costs next to nothing per call).
constexpr size_t LogFlushBytes = 64 * 1024;
// How long a log line may wait in memory before it is written. Commands wake the loop thousands
// of times a second, a few sockets at a time; one write per wake-up was as many system calls as
// the reads themselves. A log line late by this much is still on time for anyone reading it.
constexpr unsigned LogDelayMs = 10;
// Log bytes a reader may be behind before lines are dropped. A tick logs all its players' lines at
// once, about 160 bytes each in the full log: 1 MiB holds a tick of 6,000 players, so a reader that
// keeps up between ticks loses nothing to their bursts, and one that stopped (a stalled journal, a
// pipe nobody reads) costs no more memory than this. Past it, whole lines are dropped and counted.
constexpr size_t MaxLogBacklog = 1024 * 1024;
// At the stop, a reader behind gets this long to take the rest of the log: a busy one catches up,
// and one that stopped reading does not hold up a restart.
constexpr unsigned LogStopWaitMs = 1000;
// A join draws a fresh random half until the id is non-zero and unused; with 65,536 possible
// high halves per requested number, 64 failures in a row mean that number is nearly exhausted.
constexpr int JoinTries = 64;
// Ids of players given up for room that no join is handed, the oldest forgotten first: as many as
// the default store holds, so an evicted id stays out of play for another full turnover of such a
// store, and a number joined over and over runs out of ids (its joins refused) before any comes
// back. 36 bytes an id (measured, with the allocator's own bytes): 38 MB when full.
constexpr size_t RememberedIds = size_t{1} << 20;
// Out of descriptors, accept() fails at once again; pausing the listener this long lets other
// connections close instead of spinning the loop on the same failure.
constexpr uint32_t AcceptPauseUs = 100000;
// A peer that vanished without a FIN leaves its frames unacknowledged. After 20 s (100 ticks) it
// is declared gone, so its player can come back; that still rides out the few seconds a phone or
// Wi-Fi handover goes silent.
constexpr unsigned DeadPeerMs = 20000;
// A browser opens a handful of connections at once and a household behind one NAT address a few
// dozen; 64 waiting at once is beyond them all, while one address holds at most a sliver of the
// descriptors with connections that say nothing.
constexpr uint32_t MaxWaitingPerSource = 64;
// A client sends its first request as soon as it has connected; 10 s rides out a slow mobile
// link, and a connection that says nothing gives its descriptor back soon after.
constexpr unsigned FirstRequestMs = 10000;
// A client that lost its id or raced its own reconnect fails an upgrade once or twice; 10 in a
// row is someone guessing ids.
constexpr uint32_t UpgradeBucket = 10;
// One failed upgrade back per 6 s: 10 guesses a minute, so an id's 16 random bits take 32,768
// guesses, over two days, on average from one source, while a real client never notices.
constexpr unsigned UpgradeRefillMs = 6000;
// One customer is given anything from an IPv6 /64 to a /48, 65,536 of them: a failed upgrade from
// a /64 also takes a token from a bucket of the same size and rate for the /48 around it, so a
// whole allocation guesses no faster than one source did. (A /56 between them, at that size, would
// never be the first to empty: the /48 loses a token whenever it does.)
constexpr int SharedPrefix = 48;
// Failed upgrades naming one player number, from anywhere: the bound on guesses at one player
// however many allocations they come from. At the rate one source has, an id's random half still
// takes 32,768 guesses, over two days, on average; a player's own source naming it passes an empty
// one, so a stranger who empties it keeps out none but a holder coming back from elsewhere.
constexpr uint32_t NumberBucket = 10;
constexpr unsigned NumberRefillMs = 6000;
// One refusal line per second per source and reason, with the count it swallowed: a flood of
// refusals cannot fill the log, yet each source's refusals stay visible.
constexpr unsigned RefusalLogMs = 1000;
// Sources remembered at once: 2^18 records of 272 bytes each (measured, with the allocator's own
// bytes) cost 71 MB at most; a flood from more addresses than that pushes the least recently seen
// out instead of growing memory.
constexpr size_t MaxSources = size_t{1} << 18;
// Each call remembers at most one new source, so forgetting up to two idle ones per call keeps up
// with any arrival rate, and no single call stalls the loop freeing a backlog of thousands.
constexpr int ForgetPerCall = 2;
// A PROXY header from our load balancer is 28 bytes for IPv4 and 52 for IPv6; its optional TLVs
// (ALPN, host name, TLS details) add at most a few hundred. A longer one comes from no proxy we run.
constexpr size_t MaxProxyHeader = 1024;
// On SIGTERM the sessions get their close frame and this long to answer it: a peer that never
// does must not hold up a restart, and a second is far beyond a live client's round trip.
constexpr unsigned StopGraceMs = 1000;
// An upgrade for a player whose session is open waits this long for that session to show it
// lives: any frame from it, the answer to the ping it is sent included. A live client answers
// within a round trip (about 600 ms over a geostationary hop, the farthest link a player may be
// on) plus our reads' collection (at most ReadDrainIdleMs); twice that hop is room for a slow
// phone. A session silent for longer has lost its peer, and its player goes to the newcomer: the
// page, which gives up a socket silent for 2.5 s, is playing again about 4 s after its network
// changed, where the kernel alone would take DeadPeerMs, and a proxy's connection never.
constexpr unsigned ProbeMs = 1200;
// A held upgrade waits this many times the session's slowest recent answer, when that is longer
// than ProbeMs: a session on a lossy link answers late, not never, and a stranger holding its id
// must not win its player in the gap. Three answers' worth covers a retransmission's doubling.
constexpr uint32_t PongStretch = 3;
// ...but never longer than this on answers alone: a session with a slow past whose link is then
// cut is still resumed within ProbeSlowMs of its holder's return.
constexpr unsigned ProbeSlowMs = 3000;
// The answers remembered per session: the ping after its 101 and the last few probes.
constexpr size_t PongHistory = 4;
// A direct peer whose kernel acknowledged our bytes this recently is there. Our frames go out
// every 200 ms and a live peer acknowledges them, but on a lossy link our own retransmissions back
// off (0.24, 0.48, 0.96, 1.92 s at a 40 ms round trip), so a live peer's acknowledgements can
// pause for over 3 s; a vanished one stops for good. A session whose holder comes back 3 s after
// its network vanished is still resumed about 4.2 s after the loss (ProbeMs after its return).
constexpr unsigned AckFreshMs = 4000;
// A direct peer that acknowledged this shortly before a held upgrade came is waited on to
// ProbeMaxMs: it was there when a stranger asked for its player. Shorter than the 2.5 s a page
// waits on a silent socket before it comes back, so a holder whose network vanished is not kept
// waiting by it.
constexpr unsigned AckBeforeHoldMs = 2000;
// How often a held upgrade asks the kernel again while the peer acknowledges.
constexpr unsigned AckRecheckMs = 250;
// The longest a held upgrade waits on a session whose kernel acknowledges but which has not
// answered: inside the newcomer's FirstRequestMs and the page's patience with a held socket. Then
// one on a clean link (a client that does not answer pings, a tab its phone has frozen) loses its
// player, and one on a link that loses keeps it: at 20 % loss each way, retransmissions backed
// off five times in a row within a few hundred tries, past 8 s, with the peer there all along.
constexpr unsigned ProbeMaxMs = 5000;
// A link that made the kernel retransmit 1 segment in this many, or more, loses: a clean one
// retransmits next to nothing, one at 20 % loss about every fourth.
constexpr uint32_t LossyShare = 50;
// The close status that refuses an upgrade because the player's session lives: from the range
// RFC 6455 leaves to applications, 409 as HTTP's Conflict. A browser cannot read a refused
// handshake's status, only a close frame's, and the page must tell "taken" (keep the id and try
// again) from "unknown" (join anew).
constexpr uint16_t TakenStatus = 4409;
// A page that opts in is given a resume key with its id, which lets its upgrades through the
// buckets that strangers guessing at its number have emptied. 128 bits: a key guessed at the rate
// an address's bucket allows would take about 10^32 years.
constexpr size_t ResumeKeyBytes = 16;
// The secret the keys are made with, drawn from the kernel's random source at start: as long as
// HMAC-SHA256's own block of output, so the secret is never the easier thing to guess.
constexpr size_t KeySecretBytes = 32;
// The close status that refuses an upgrade, before its id is looked at, because the buckets that
// bound guesses are empty (the address's own, its /48's or its number's): 429 as HTTP's Too Many
// Requests. Only an upgrade that opts in (a "key=" in its request line) is told; the page then
// keeps its id and tries again, where a bare drop would read as an unknown id and make it join
// anew because of someone else's guesses.
constexpr uint16_t BusyStatus = 4429;
// How often the state file is written while the server runs: what a crash may lose is at most
// this much of everyone's movement, 3 cells at 0.3 cells/s, and joins of the last 10 s. A write of
// a million players is about 25 MB, done by a child process; every 10 s is 2.5 MB/s of disk at most.
constexpr uint32_t StateIntervalS = 10;
// Above a day the interval protects nothing a restart would not lose anyway.
constexpr uint32_t MaxStateIntervalS = 86400;
// --workers: the most a machine is given, and the value that stands for one per core.
constexpr uint32_t MaxWorkers = 256;
constexpr uint32_t WorkersAuto = UINT32_MAX;
// How long a worker asked for /metrics waits for the others' figures: one that has not copied its
// own by then (stopped, or dying) shows the last it left.
constexpr int FiguresWaitMs = 100;
// A state write forks, and the loop stands still while the page tables are copied: up to about
// 40 ms at a million players (measured: median 6 ms). A fork this close to a tick's due time
// waits until this long after it, so it falls in the quiet part of the 200 ms interval.
constexpr unsigned ForkClearMs = 50;
// The most a state file's head may announce. Ids are 32 bits, so no store holds more than 2^32
// players, 25 bytes each in the file (100 GiB); the rooms this server makes are a few hundred bytes.
// A head announcing more is damage, refused before a byte more is read or allocated for it.
constexpr uint64_t MaxStateBytes = uint64_t{1} << 37;
// A process asking to take over sends its hello as soon as it has connected; a second is ample.
// The loop serves on while it waits, so a hello that never comes costs nobody anything.
constexpr unsigned HandoverHelloMs = 1000;
// Processes that may wait for their hello at once: a stranger holding one connection must not
// keep the real successor out, and a handful bounds what strangers can make the loop track.
constexpr unsigned HandoverAskers = 8;
// The old process's loop stands still from a whole hello to its go-ahead, whatever the other side
// does: it begins right after a tick, so a peer that hangs costs the players one tick, not more.
// A handover of 31 sessions stood still 0.8 ms in the end-to-end tests.
constexpr unsigned HandoverStillMs = 200;
// More state takes longer to stop, pack, send and set up: each connection and each player adds
// this much to the bound. Measured on a 2-core VM with the bots on the other core: 30 to 104 ms
// at 5,000 sessions, 279 to 606 ms at 19,000 (past its capacity), about 32 us a connection at
// worst; 400 ms and 960 ms are the bounds there. A sanitized build took over 220 ms for a few
// sessions and 20,000 players.
constexpr unsigned HandoverConnUs = 35, HandoverPlayerUs = 5;
// Within that bound the other side must show a sign of life (take or give bytes or descriptors) at
// least this often: an honest peer moves the offer without pause, so one that stops at any step
// is given up after this, not after the whole bound. Measured at 5,000 sessions: the offer went in
// 16 ms, in pieces a few ms apart.
constexpr unsigned HandoverIdleMs = 100;
// Between the offer's last byte and its word that it is ready, the new process sets up each
// connection and player, silently: this much more idle time for each of them (5,000 sessions
// took 11 ms in Release; a sanitized build decoded 20,000 players in over 140 ms).
constexpr unsigned HandoverSetupUs = 10;
// After the go-ahead the new process ticks at the old one's schedule and then says it serves; it
// gets this long past that tick's due time, plus HandoverTickUs a connection for the tick itself
// (a full core's tick is about 10 us a player), before the old process stops it and serves on, so
// a successor that hangs there costs one tick, not a freeze.
constexpr unsigned HandoverUpMs = 100, HandoverTickUs = 10;
// Steps the new process waits on, and the old one's wait for its socket's close once it serves:
// neither stands in the way of a player, so this only bounds how long a vanished peer is awaited.
constexpr unsigned HandoverConfirmMs = 5000;
