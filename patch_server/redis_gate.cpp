/*
 * Limits how many sessions are served at once, keeping the slots and the waiting line in Redis so
 * that processes using the same prefix share them. Calls on the gate go through Impl::call(),
 * which borrows a pooled connection, runs the one Lua script under the name of the operation and
 * has the reply picked apart by integer_at() and string_at(). An admitted request must later be
 * matched by finish(); between the two, a background thread renews the session's lease, so the
 * slots of a process that dies free themselves. When Redis fails, the pool is emptied and calls
 * throw GateUnavailable at once, except for one attempt to reconnect per retry interval. The Redis
 * URL is parsed here too, into the target that new connections use.
 */
#include "patch_server/redis_gate.hpp"

#include <hiredis/hiredis.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace patcher::server {

namespace {

// One script for every call, so one digest to keep. KEYS[1] is the prefix; ARGV[1] names the
// call, ARGV[2..7] carry the gate's settings, the rest the call's own arguments. Time is Redis's.
//
//   <p>:slots            sorted set: session ticket -> deadline (ms); a live session is in it
//   <p>:session:<ticket> hash: kept, handed (the client learnt the ticket), active, started (ms)
//   <p>:queue            sorted set: queue token -> arrival number; the rank is the place
//   <p>:places           sorted set: queue token -> when the place is given up (ms)
//   <p>:joined           hash: queue token -> when it joined the line (ms)
//   <p>:seq, <p>:hold    arrival counter; running average of how long sessions held a slot (ms)
constexpr std::string_view GATE_SCRIPT = R"lua(
local p, op = KEYS[1], ARGV[1]
local max, idle, lease = tonumber(ARGV[2]), tonumber(ARGV[3]), tonumber(ARGV[4])
local min_retry, max_retry, initial_hold = tonumber(ARGV[5]), tonumber(ARGV[6]), tonumber(ARGV[7])
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local slots, queue, places = p .. ':slots', p .. ':queue', p .. ':places'
-- A session's hash outlives its deadline by this much, so a late sweep still finds when it began.
local GRACE = 600000

local function key(id) return p .. ':session:' .. id end

local function average_hold()
  local v = redis.call('GET', p .. ':hold')
  if v then return tonumber(v) end
  return initial_hold
end

local function set_deadline(id, at)
  redis.call('ZADD', slots, at, id)
  redis.call('PEXPIREAT', key(id), at + GRACE)
end

local function end_session(id, at)
  local started = tonumber(redis.call('HGET', key(id), 'started') or at)
  local avg = average_hold()
  -- Recent sessions say most about how fast the line moves now.
  redis.call('SET', p .. ':hold', tostring(avg + 0.25 * (math.max(0, at - started) - avg)))
  redis.call('ZREM', slots, id)
  redis.call('DEL', key(id))
end

local function sweep()
  -- A session is over at its deadline: the idle timeout after its last request, or the end of
  -- the lease of a request whose process stopped renewing it.
  local over = redis.call('ZRANGEBYSCORE', slots, '-inf', now, 'WITHSCORES')
  for i = 1, #over, 2 do end_session(over[i], tonumber(over[i + 1])) end
  -- A client that missed two of its Retry-After periods has gone away.
  for _, token in ipairs(redis.call('ZRANGEBYSCORE', places, '-inf', '(' .. now)) do
    redis.call('ZREM', places, token)
    redis.call('ZREM', queue, token)
    redis.call('HDEL', p .. ':joined', token)
  end
end

local function retry_after(position)
  local hold = average_hold()
  -- The sessions in the slots have held them for at least their age.
  local ids = redis.call('ZRANGE', slots, 0, -1)
  if #ids > 0 then
    local ages = 0
    for _, id in ipairs(ids) do
      ages = ages + now - tonumber(redis.call('HGET', key(id), 'started') or now)
    end
    hold = math.max(hold, ages / #ids)
  end
  local wait = position * hold / 1000 / math.max(1, max)
  return math.min(max_retry, math.max(min_retry, math.ceil(wait)))
end

if op == 'admit' then
  sweep()
  local session, token, keep = ARGV[8], ARGV[9], ARGV[10]
  if session ~= '' and redis.call('ZSCORE', slots, session) then
    redis.call('HINCRBY', key(session), 'active', 1)
    redis.call('HSET', key(session), 'kept', keep)
    set_deadline(session, now + lease)
    return {1, session, 0, -1}
  end
  -- Place in line: a known token keeps its place, anyone else would join at the back.
  local rank = false
  if token ~= '' then rank = redis.call('ZRANK', queue, token) end
  local ahead = rank or redis.call('ZCARD', queue)
  if max == 0 or ahead < max - redis.call('ZCARD', slots) then
    local waited = -1
    if rank then
      redis.call('ZREM', queue, token)
      redis.call('ZREM', places, token)
      local joined = redis.call('HGET', p .. ':joined', token)
      if joined then waited = math.max(0, now - tonumber(joined)) end
      redis.call('HDEL', p .. ':joined', token)
    end
    local id = ARGV[11]
    redis.call('HSET', key(id), 'kept', keep, 'handed', 0, 'active', 1, 'started', now)
    set_deadline(id, now + lease)
    return {1, id, 1, waited}
  end
  if not rank then
    token = ARGV[12]
    redis.call('ZADD', queue, redis.call('INCR', p .. ':seq'), token)
    redis.call('HSET', p .. ':joined', token, now)
  end
  local position = ahead + 1
  local wait = retry_after(position)
  redis.call('ZADD', places, now + 2000 * wait, token)
  return {0, token, position, wait}
elseif op == 'finish' then
  local id = ARGV[8]
  if not redis.call('ZSCORE', slots, id) then return 0 end
  local active = redis.call('HINCRBY', key(id), 'active', -1)
  if ARGV[9] == '1' then redis.call('HSET', key(id), 'handed', 1) end
  if active <= 0 then
    local state = redis.call('HMGET', key(id), 'kept', 'handed')
    if state[1] == '1' and state[2] == '1' then
      set_deadline(id, now + idle)
    else
      end_session(id, now)
    end
  end
  return 1
elseif op == 'release' then
  sweep()
  local id = ARGV[8]
  if not redis.call('ZSCORE', slots, id) then return 0 end
  if tonumber(redis.call('HGET', key(id), 'active') or 0) > 0 then
    -- Still serving: the session ends when its last request does.
    redis.call('HSET', key(id), 'kept', 0)
  else
    end_session(id, now)
  end
  return 1
elseif op == 'renew' then
  for i = 8, #ARGV do
    local id = ARGV[i]
    if redis.call('ZSCORE', slots, id) and tonumber(redis.call('HGET', key(id), 'active') or 0) > 0 then
      set_deadline(id, now + lease)
    end
  end
  return 1
elseif op == 'counts' then
  sweep()
  return {redis.call('ZCARD', slots), redis.call('ZCARD', queue)}
end
return redis.error_reply('unknown gate call ' .. op)
)lua";

// Lower-case hex SHA-1 of the text, the form in which EVALSHA names a cached script. Each byte
// gives two digits, high half first: 0xaf becomes "af", so the 20-byte digest becomes 40
// characters.
std::string sha1_hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr) != 1)
        throw std::runtime_error("SHA-1 failed");
    static constexpr char HEX[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex.push_back(HEX[digest[i] >> 4]);
        hex.push_back(HEX[digest[i] & 0x0f]);
    }
    return hex;
}

// A hiredis context has to be released by redisFree, which also closes its socket.
struct ContextDeleter {
    void operator()(redisContext* c) const { redisFree(c); }
};
// Frees a reply together with its nested elements, so a pointer taken from element[i] is good only
// while the owning ReplyPtr lives.
struct ReplyDeleter {
    void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

// The connection cannot be used any more (refused, timed out, closed).
class ConnectionLost : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Splits milliseconds into whole seconds and the remainder in microseconds: 1500 ms becomes tv_sec
// 1 and tv_usec 500000.
timeval to_timeval(std::chrono::milliseconds ms) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
    return tv;
}

// One blocking connection, already logged in and on the right database once constructed. It
// carries one command at a time; the pool keeps to that by handing each connection to a single
// caller. After ConnectionLost it must be dropped, because hiredis cannot continue on a context
// that has failed.
class Connection {
  public:
    // Connects, sets the command timeout, logs in and then selects the database. AUTH goes before
    // SELECT because a server that demands a password refuses other commands until then. Failure
    // at any of these steps throws ConnectionLost, so a caller never holds a half-prepared
    // connection.
    explicit Connection(const RedisGateSettings& s) {
        const timeval connect = to_timeval(s.connect_timeout);
        context_.reset(s.target.socket_path.empty()
                           ? redisConnectWithTimeout(s.target.host.c_str(), s.target.port, connect)
                           : redisConnectUnixWithTimeout(s.target.socket_path.c_str(), connect));
        if (!context_) throw ConnectionLost("out of memory");
        // hiredis returns null only when it cannot allocate the context; a refused or timed-out
        // connection comes back as a context with err set, hence the two checks.
        if (context_->err) throw ConnectionLost(context_->errstr);
        // The connect timeout covers only the connecting. This one bounds the wait for each later
        // reply, those to AUTH and SELECT included.
        if (redisSetTimeout(context_.get(), to_timeval(s.command_timeout)) != REDIS_OK)
            throw ConnectionLost(context_->errstr);
        if (!s.target.password.empty()) {
            // AUTH with one argument logs in as Redis's default user; with two, the user name
            // comes first. A user without a password sends no AUTH at all.
            std::vector<std::string> auth{"AUTH"};
            if (!s.target.user.empty()) auth.push_back(s.target.user);
            auth.push_back(s.target.password);
            // The reply says only whether it worked, never what was sent.
            expect_ok(command(auth), "AUTH");
        }
        if (s.target.db != 0) expect_ok(command({"SELECT", std::to_string(s.target.db)}), "SELECT");
    }

    // A reply, possibly an error reply; throws ConnectionLost when none came.
    ReplyPtr command(const std::vector<std::string>& words) {
        // The pointers refer into words, which outlives the call. Lengths are passed alongside, so
        // an argument may be empty or hold spaces or zero bytes without being split or cut short.
        std::vector<const char*> argv;
        std::vector<std::size_t> lengths;
        for (const std::string& w : words) {
            argv.push_back(w.data());
            lengths.push_back(w.size());
        }
        ReplyPtr reply(static_cast<redisReply*>(redisCommandArgv(
            context_.get(), static_cast<int>(argv.size()), argv.data(), lengths.data())));
        if (!reply) throw ConnectionLost(context_->err ? context_->errstr : "no reply");
        return reply;
    }

  private:
    // Turns an error reply during set-up into ConnectionLost, so a refused login or database takes
    // the same path as an unreachable server.
    static void expect_ok(const ReplyPtr& reply, const char* what) {
        if (reply->type == REDIS_REPLY_ERROR)
            throw ConnectionLost(std::string(what) +
                                 " refused: " + std::string(reply->str, reply->len));
    }

    std::unique_ptr<redisContext, ContextDeleter> context_;
};

// Reads element i of the script's array reply, checking the shape first. A reply that is not an
// array, is too short or has another type there throws GateUnavailable instead of being read as a
// wrong union member or out of bounds.
long long integer_at(const redisReply* reply, std::size_t i) {
    if (reply->type != REDIS_REPLY_ARRAY || i >= reply->elements ||
        reply->element[i]->type != REDIS_REPLY_INTEGER)
        throw GateUnavailable("unexpected reply from the gate script");
    return reply->element[i]->integer;
}

// The string counterpart of integer_at(). It copies the bytes by length, so the result outlives
// the reply.
std::string string_at(const redisReply* reply, std::size_t i) {
    if (reply->type != REDIS_REPLY_ARRAY || i >= reply->elements ||
        reply->element[i]->type != REDIS_REPLY_STRING)
        throw GateUnavailable("unexpected reply from the gate script");
    return std::string(reply->element[i]->str, reply->element[i]->len);
}

}  // namespace

std::string RedisTarget::describe() const {
    if (!socket_path.empty())
        return "unix://" + socket_path + (db ? "?db=" + std::to_string(db) : "");
    const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return "redis://" + shown + ":" + std::to_string(port) + (db ? "/" + std::to_string(db) : "");
}

namespace {

// Replaces each %XX by its byte, so "p%40ss" becomes "p@ss". Other characters, '+' included, pass
// through unchanged.
std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        unsigned value = 0;
        const char* first = text.data() + i + 1;
        const char* last = text.data() + std::min(text.size(), i + 3);
        const auto [end, ec] = std::from_chars(first, last, value, 16);
        // Both digits must be there and both must be hex. "%4" at the end fails the length test,
        // and "%4g" fails because from_chars stops after one digit, before last.
        if (i + 3 > text.size() || ec != std::errc{} || end != last)
            throw std::invalid_argument("a bad %-escape in the Redis URL's user or password");
        out.push_back(static_cast<char>(value));
        i += 2;
    }
    return out;
}

// Parses a whole decimal number from 0 to limit. Empty text, a sign, trailing characters and a
// value too large for an int are all refused; "6379x" fails because parsing stops before the end.
int small_number(std::string_view text, int limit, const char* what) {
    int value = -1;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value < 0 ||
        value > limit)
        throw std::invalid_argument(std::string("the Redis URL's ") + what +
                                    " must be a number from 0 to " + std::to_string(limit));
    return value;
}

}  // namespace

RedisTarget parse_redis_url(std::string_view url) {
    RedisTarget target;
    const bool unix_socket = url.starts_with("unix://");
    if (!unix_socket && !url.starts_with("redis://"))
        throw std::invalid_argument("the Redis URL must begin with redis:// or unix://");
    std::string_view rest = url.substr(unix_socket ? 7 : 8);
    // User and password come before the last '@' of the authority (a password may hold '@' only
    // %-escaped, but be lenient about it).
    const std::size_t authority_end = unix_socket ? rest.find('/') : rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, authority_end);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        const std::size_t colon = userinfo.find(':');
        // The split is at the first ':' and comes before decoding, so a user name can hold a colon
        // written as %3A, while later colons belong to the password.
        target.user = percent_decoded(userinfo.substr(0, colon));
        if (colon != std::string_view::npos)
            target.password = percent_decoded(userinfo.substr(colon + 1));
        if (target.password.empty() && !target.user.empty()) {
            // redis://secret@host is how many tools write a password alone.
            target.password = std::move(target.user);
            target.user.clear();
        }
        rest.remove_prefix(at + 1);
    }
    if (unix_socket) {
        // The path of a unix URL is the socket itself, so the database has to come from the query.
        const std::size_t query = rest.find('?');
        target.socket_path = std::string(rest.substr(0, query));
        if (!target.socket_path.starts_with('/'))
            throw std::invalid_argument("a unix:// Redis URL needs an absolute socket path");
        if (query != std::string_view::npos) {
            const std::string_view q = rest.substr(query + 1);
            if (!q.starts_with("db="))
                throw std::invalid_argument("a unix:// Redis URL takes only ?db=N");
            target.db = small_number(q.substr(3), 1 << 20, "database");
        }
        return target;
    }
    const std::size_t slash = rest.find_first_of("/?");
    std::string_view hostport = rest.substr(0, slash);
    // An IPv6 address holds colons of its own, so it must be in brackets for the port's colon to
    // be found. Without them, the first colon ends the host and the rest must parse as a port.
    if (hostport.starts_with('[')) {
        const std::size_t close = hostport.find(']');
        if (close == std::string_view::npos)
            throw std::invalid_argument("the Redis URL's [address] is not closed");
        target.host = std::string(hostport.substr(1, close - 1));
        hostport.remove_prefix(close + 1);
        if (!hostport.empty()) {
            if (hostport[0] != ':')
                throw std::invalid_argument("the Redis URL's port must follow ':'");
            target.port = small_number(hostport.substr(1), 65535, "port");
        }
    } else {
        const std::size_t colon = hostport.find(':');
        target.host = std::string(hostport.substr(0, colon));
        if (colon != std::string_view::npos)
            target.port = small_number(hostport.substr(colon + 1), 65535, "port");
    }
    // Checked after both branches, so that "[]" and ":6379" are refused alike. small_number()
    // allows 0, which is why the port needs a test of its own.
    if (target.host.empty()) throw std::invalid_argument("the Redis URL names no host");
    if (target.port == 0) throw std::invalid_argument("the Redis URL's port must not be 0");
    if (slash != std::string_view::npos) {
        std::string_view path = rest.substr(slash);
        if (path.starts_with('?'))
            throw std::invalid_argument(
                "a redis:// URL takes no query; the database goes in the path");
        path.remove_prefix(1);
        // A lone trailing slash is accepted and keeps the default database. Whatever follows the
        // slash must be a number, so "/0?x=1" is refused.
        if (!path.empty()) target.db = small_number(path, 1 << 20, "database");
    }
    return target;
}

// The state shared by the request threads and the renewer thread. pool_mutex and running_mutex
// guard separate things and are never held together, nor is either held while waiting for a reply
// from Redis.
struct RedisSessionGate::Impl {
    Impl(GateSettings g, RedisGateSettings r, LineSink w)
        : gate(g), redis(std::move(r)), warnings(std::move(w)), script_sha(sha1_hex(GATE_SCRIPT)) {}

    // Runs the script with the call's arguments; throws GateUnavailable when Redis cannot be
    // reached or refuses the call.
    ReplyPtr call(std::string_view op, const std::vector<std::string>& args) {
        // Every failed call is counted in this one place, renewals and finishes included, even
        // where the caller swallows the exception.
        try {
            return call_once(op, args);
        } catch (const GateUnavailable&) {
            errors.fetch_add(1, std::memory_order_relaxed);
            throw;
        }
    }

    ReplyPtr call_once(std::string_view op, const std::vector<std::string>& args) {
        // After the digest come the key count and the prefix, then op as ARGV[1] and six settings
        // as ARGV[2..7]. The script reads them by position, so their order here must match its
        // first lines, with durations in milliseconds and the retry limits in seconds.
        std::vector<std::string> words{
            "EVALSHA",
            script_sha,
            "1",
            redis.prefix,
            std::string(op),
            std::to_string(gate.max_sessions),
            std::to_string(std::chrono::milliseconds(gate.idle_timeout).count()),
            std::to_string(redis.active_lease.count()),
            std::to_string(gate.min_retry_after),
            std::to_string(gate.max_retry_after),
            std::to_string(gate.initial_hold.count())};
        // The call's own arguments start at ARGV[8].
        words.insert(words.end(), args.begin(), args.end());
        std::unique_ptr<Connection> connection = take_connection();
        try {
            ReplyPtr reply = connection->command(words);
            if (reply->type == REDIS_REPLY_ERROR &&
                std::string_view(reply->str, reply->len).starts_with("NOSCRIPT")) {
                // A restarted Redis has forgotten the script: send it whole, which caches it again.
                words[0] = "EVAL";
                // EVAL takes the script text where EVALSHA takes the digest, so the other words
                // stay as they are. Sending again cannot apply the call twice, because NOSCRIPT
                // means that nothing ran.
                words[1] = std::string(GATE_SCRIPT);
                reply = connection->command(words);
            }
            // Covers the reply to EVAL as well as the one to EVALSHA. An error from the script is
            // treated as an outage, so the next calls fail fast until a retry is due.
            if (reply->type == REDIS_REPLY_ERROR) {
                const std::string why(reply->str, reply->len);
                give_back(std::move(connection));
                went_away("the gate script failed: " + why);
                throw GateUnavailable("Redis refused the gate script: " + why);
            }
            give_back(std::move(connection));
            came_back();
            return reply;
        } catch (const ConnectionLost& lost) {
            // The broken connection is not given back; it closes when this function is left. A
            // reply arriving late therefore cannot be mistaken for the answer to a later command.
            went_away(lost.what());
            throw GateUnavailable(std::string("Redis unavailable: ") + lost.what());
        }
    }

    // Takes an idle connection or opens a new one. The lock is let go before connecting, so a slow
    // connect does not hold up callers returning or taking others. The pool has no upper limit: it
    // grows to the largest number of calls that overlapped.
    std::unique_ptr<Connection> take_connection() {
        {
            std::lock_guard lock(pool_mutex);
            if (!pool.empty()) {
                auto c = std::move(pool.back());
                pool.pop_back();
                return c;
            }
        }
        // While Redis is away, one caller per interval tries again; the others fail at once.
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        // Zero means no outage, and then any number of callers may connect. Suppose the interval
        // is 1 s and Redis failed at second 100, making the next attempt due at 101. A caller at
        // 100.5 throws; of two arriving at 101, one swaps in 102 and connects, while the other's
        // exchange fails and it throws.
        auto due = next_attempt.load();
        if (now < due ||
            (due != 0 && !next_attempt.compare_exchange_strong(due, now + interval_ticks())))
            throw GateUnavailable("Redis unavailable");
        try {
            return std::make_unique<Connection>(redis);
        } catch (const ConnectionLost& lost) {
            went_away(lost.what());
            throw GateUnavailable(std::string("Redis unavailable: ") + lost.what());
        }
    }

    void give_back(std::unique_ptr<Connection> connection) {
        std::lock_guard lock(pool_mutex);
        pool.push_back(std::move(connection));
    }

    long long interval_ticks() const {
        return std::chrono::duration_cast<std::chrono::steady_clock::duration>(redis.retry_interval)
            .count();
    }

    // Records the outage and empties the pool, so that later callers go through the retry check in
    // take_connection(). It may run on several threads at once, but only the one that flips down
    // from false to true logs the warning.
    void went_away(const std::string& why) {
        next_attempt =
            std::chrono::steady_clock::now().time_since_epoch().count() + interval_ticks();
        {
            // Every pooled connection is as dead as the one that failed.
            std::lock_guard lock(pool_mutex);
            pool.clear();
        }
        // The exchange stands first so that down is set even without a sink; came_back() resets
        // next_attempt only if it finds down set.
        if (!down.exchange(true) && warnings)
            warnings("Redis at " + redis.target.describe() + " unavailable (" + why +
                     "): answering 503 until it is back");
    }

    // Called after every successful call, but acts only on the first one after an outage. Zeroing
    // next_attempt lifts the limit of one connection attempt per interval.
    void came_back() {
        if (down.exchange(false)) {
            next_attempt = 0;
            if (warnings) warnings("Redis at " + redis.target.describe() + " reachable again");
        }
    }

    // Requests of this process running in each session, whose leases the renewer keeps up.
    void running(const std::string& session, int delta) {
        // Counts rather than flags, because one session may have several requests running here:
        // two admissions make 2, and the entry goes only after the second finish. A count that
        // drops to zero or below is erased, so the map never holds a session with nothing to
        // renew.
        std::lock_guard lock(running_mutex);
        if ((running_sessions[session] += delta) <= 0) running_sessions.erase(session);
    }

    // Renews four times per lease, so with a lease of 60 s about every 15 s, and a single missed
    // round does not cost a session its slot.
    void renew_loop() {
        std::unique_lock lock(running_mutex);
        while (!stopping) {
            renew_wake.wait_for(lock, redis.active_lease / 4, [this] { return stopping; });
            if (stopping || renewing_stopped || running_sessions.empty()) continue;
            std::vector<std::string> ids;
            // The ids are copied because the map may change once the lock is released for the
            // call. A session that finishes meanwhile does no harm: the script renews only those
            // still in a slot with an active request.
            for (const auto& item : running_sessions) ids.push_back(item.first);
            lock.unlock();
            try {
                call("renew", ids);
            } catch (const GateUnavailable&) {
                // Logged once by call(); the leases run out if Redis stays away.
            }
            // Taken again before the loop tests stopping, which this mutex guards.
            lock.lock();
        }
    }

    GateSettings gate;
    RedisGateSettings redis;
    LineSink warnings;
    std::string script_sha;

    std::mutex pool_mutex;
    std::vector<std::unique_ptr<Connection>> pool;
    // In steady_clock ticks since its epoch, the unit interval_ticks() returns; 0 while no outage
    // is known.
    std::atomic<long long> next_attempt{0};
    std::atomic<bool> down{false};
    std::atomic<std::uint64_t> errors{0};

    // Guards running_sessions, stopping and renewing_stopped.
    std::mutex running_mutex;
    std::condition_variable renew_wake;
    std::map<std::string, int> running_sessions;
    bool stopping = false;
    // Unlike stopping, this leaves the thread running but idle; nothing sets it back to false.
    bool renewing_stopped = false;
    std::thread renewer;
};

// Connects at once, so a wrong address or password shows up here rather than at the first request.
// The connection becomes the first in the pool. The thread is started last, so when connecting
// fails there is none to join.
RedisSessionGate::RedisSessionGate(GateSettings gate, RedisGateSettings redis, LineSink warnings)
    : impl_(std::make_unique<Impl>(gate, std::move(redis), std::move(warnings))) {
    try {
        impl_->give_back(std::make_unique<Connection>(impl_->redis));
    } catch (const ConnectionLost& lost) {
        throw GateUnavailable("Redis at " + impl_->redis.target.describe() + ": " + lost.what());
    }
    impl_->renewer = std::thread([impl = impl_.get()] { impl->renew_loop(); });
}

// The flag is set under the mutex so that the renewer cannot miss it between testing and going to
// sleep. The join comes before impl_ is destroyed because the thread uses it through a raw
// pointer; it may have to wait for a renewal in progress to be answered or time out.
RedisSessionGate::~RedisSessionGate() {
    {
        std::lock_guard lock(impl_->running_mutex);
        impl_->stopping = true;
    }
    impl_->renew_wake.notify_all();
    impl_->renewer.join();
}

// From here on, running requests live on the lease they have: once it passes without a finish(),
// the session ends in Redis. A renewal already being sent still goes through.
void RedisSessionGate::stop_renewing() {
    std::lock_guard lock(impl_->running_mutex);
    impl_->renewing_stopped = true;
}

// A live session is let in regardless of the line; others need fewer people ahead than there are
// free slots, and a limit of 0 admits everyone. With 10 slots full, 4 waiting and an average hold
// of 60 s, a newcomer gets position 5 and a wait of 5 * 60 / 10 = 30 s, if the retry limits allow
// it and the current sessions are no older on average. The place lapses after twice that wait. The
// time argument is ignored, since the script uses Redis's clock.
Admission RedisSessionGate::admit(const std::optional<std::string>& session,
                                  const std::optional<std::string>& queue_token, bool keep_session,
                                  GateClock::time_point) {
    // An absent ticket is sent as an empty string, which the script reads as none. The two random
    // tickets become the new session's id or the new queue token, whichever the outcome needs;
    // otherwise they go unused.
    const ReplyPtr reply =
        impl_->call("admit", {session.value_or(""), queue_token.value_or(""),
                              keep_session ? "1" : "0", random_ticket(), random_ticket()});
    Admission a;
    a.admitted = integer_at(reply.get(), 0) == 1;
    if (a.admitted) {
        a.session = string_at(reply.get(), 1);
        a.new_session = integer_at(reply.get(), 2) == 1;
        // The script sends -1 when the client never stood in line, and queue_wait is then left
        // unset.
        if (const long long waited = integer_at(reply.get(), 3); waited >= 0)
            a.queue_wait = std::chrono::milliseconds(waited);
        // From now on the renewer keeps the lease up, until the matching finish() takes this
        // request off again.
        impl_->running(a.session, 1);
    } else {
        a.queue_token = string_at(reply.get(), 1);
        a.position = static_cast<std::size_t>(integer_at(reply.get(), 2));
        a.retry_after = static_cast<int>(integer_at(reply.get(), 3));
    }
    return a;
}

// When the last active request ends, a session that is kept and was handed to the client by a
// successful request stays for the idle timeout; any other frees its slot at once. An ended
// session moves the average hold a quarter of the way towards its own length: from 60 s, a session
// of 20 s brings it to 50 s.
void RedisSessionGate::finish(const std::string& session, bool succeeded, GateClock::time_point) {
    // Done before the call, so that this request stops counting towards renewal even when Redis
    // cannot be told.
    impl_->running(session, -1);
    try {
        impl_->call("finish", {session, succeeded ? "1" : "0"});
    } catch (const GateUnavailable&) {
        // Logged by call(); the lease, no longer renewed, ends the session.
    }
}

// True if the session was live, even when requests are still running in it; it then ends with the
// last of them. False for an unknown or expired one. An outage throws instead of returning false.
bool RedisSessionGate::release(const std::string& session, GateClock::time_point) {
    const ReplyPtr reply = impl_->call("release", {session});
    return reply->type == REDIS_REPLY_INTEGER && reply->integer == 1;
}

// Runs the cheapest full round trip and drops the numbers; what matters is whether it throws.
// During an outage it is held to the same retry interval as other calls.
void RedisSessionGate::check() {
    impl_->call("counts", {});
}

std::uint64_t RedisSessionGate::store_errors() const {
    return impl_->errors.load(std::memory_order_relaxed);
}

// Live sessions first, then clients waiting. The script sweeps out expired sessions and abandoned
// places before counting, so asking also tidies the store.
GateCounts RedisSessionGate::counts(GateClock::time_point) {
    const ReplyPtr reply = impl_->call("counts", {});
    return {static_cast<std::size_t>(integer_at(reply.get(), 0)),
            static_cast<std::size_t>(integer_at(reply.get(), 1))};
}

}  // namespace patcher::server
