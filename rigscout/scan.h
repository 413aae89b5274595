// One scan attempt: the identity text, one discovery run, the layout file.
// What the run logs (run_log.h), the retry loop's lines (retry_log.h) and
// what the peers come to (peers.h) are jobs of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "discover.h"
#include "layout.h"
#include "logger.h"
#include "members.h"
#include "peers.h"
#include "retry_log.h"
#include "run_log.h"

namespace rigscout {

inline constexpr const char* kIdentityPath = "/etc/fwissue";
// The identity text goes out as one IPv4 UDP datagram: 65535 less the IP
// and UDP headers.
inline constexpr size_t kMaxIdentityBytes = 65507;

// The file's content with every line feed removed, or its read error, or
// "PATH: identity text of N bytes does not fit in one announcement (limit
// 65507 bytes)".
// maxBytes: what one announcement carries, less a seal when keyed.
discovery::Result<std::string> readIdentity(const std::string& path, size_t maxBytes = kMaxIdentityBytes);
// The identity text of kIdentityPath, or readIdentity's error when it
// cannot be read or is too large to announce (sealed, when keys is set):
// the node cannot go on, and its caller ends with that text.
discovery::Result<std::string> getFWissue(const std::shared_ptr<const discovery::KeyRing>& keys);

// The run an attempt asks for: announce identity every SendInterval ms for
// SendTime s, no limit on the peers, the engine's callbacks into log,
// everything else the engine's default. env must have passed checkTimes.
// keys: the rig's ring, or null for bare announcements.
discovery::Settings scanSettings(const envInfo& env, const std::string& identity,
                                 std::shared_ptr<RunLog> log = std::make_shared<RunLog>(),
                                 std::shared_ptr<const discovery::KeyRing> keys = nullptr);

// One discovery run with env's settings and the rig's keys (null: none):
// the peers heard (without the sealed announcements when the node has no
// key), or the error that kept the run from starting, for the caller to
// say. log takes the engine's callbacks and is finished. adjust, when set,
// changes the run's settings before it starts (a test's network).
discovery::Result<std::vector<discovery::Discovered>> runScan(
    const envInfo& env, const std::shared_ptr<const discovery::KeyRing>& keys, const std::string& identity,
    const std::shared_ptr<RunLog>& log, const std::function<void(discovery::Settings&)>& adjust = {});

// One attempt with start-up's env and keys, announcing identity (what
// getFWissue read for it); absent error on success. It succeeds once it
// heard env.MinPeers other nodes, each counted once (members.h), and
// then writes the layout at env.NetcfgPath; nodes, when set, then gets
// them. adjust as for runScan.
discovery::Error checkNetwork(const envInfo& env, const std::shared_ptr<const discovery::KeyRing>& keys,
                              RetryLog& retries, const std::string& identity,
                              const std::function<void(discovery::Settings&)>& adjust = {},
                              Membership* nodes = nullptr);

// The run that keeps a node audible after its layout: identity announced
// as the scans did (interval, interfaces, seal), for seconds; with no
// listener unless listen, so that nothing received meanwhile costs memory
// or log; listening, what it hears goes to log (a quiet one) and only
// there.
discovery::Settings lingerSettings(const envInfo& env, const std::string& identity, std::int64_t seconds,
                                   std::shared_ptr<RunLog> log,
                                   std::shared_ptr<const discovery::KeyRing> keys = nullptr, bool listen = false);
// After a one-shot node wrote its layout: one line, then lingerSeconds(env)
// of announcements (none for 0), so that nodes still scanning hear this
// one. A run that cannot start is said once per cause and tried again
// each second until the linger is over. layout: the nodes the layout was
// written from; when set the linger listens too, and a node it hears that
// the layout lacks is added, the file written again, and a line says so
// with the min_peers the rig's size needs. adjust: a test's network.
void lingerAfterLayout(const envInfo& env, const std::string& identity,
                       std::shared_ptr<const discovery::KeyRing> keys = nullptr,
                       std::optional<Membership> layout = std::nullopt,
                       const std::function<void(discovery::Settings&)>& adjust = {});

}  // namespace rigscout
