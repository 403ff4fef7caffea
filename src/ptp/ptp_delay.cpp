// Sync and Follow_Up, the end-to-end and peer-to-peer delay mechanisms, the intervals learned
// from the master and the PORT_DATA_SET query. The handlers run on the listener threads, the
// senders on the signal thread.
#include <arpa/inet.h>

#include <cstring>

#include "common/clock.h"
#include "config/parms.h"
#include "logging/log.h"
#include "net/sockets.h"
#include "ptp/ptp_auth.h"
#include "ptp/ptp_engine.h"
#include "ptp/servo.h"
#include "security/key_ring.h"

namespace {
// Maps a log2 interval to whole seconds, clamped to the range 1 to 2^30: n = 3 gives 8, while any
// n at or below 0 gives 1, so sub-second intervals count as one second.
int32_t Pow2Ceil(int8_t n) { return n <= 0 ? 1 : (n >= 30 ? (1 << 30) : (1 << n)); }

// Whole seconds since a monotonic send time; a reply before the send is negative.
int64_t SecondsSince(int64_t mono, int64_t nowMono) {
  // Returns -1 for any negative difference, so callers test for s < 0 rather than for a particular
  // value; a 1.9 s gap truncates to 1.
  int64_t d = nowMono - mono;
  return d < 0 ? -1 : d / 1000000000LL;
}

// The discovery of the delay mechanism and transport by the first response.
void Discover(uint8_t mechanism, const PtpRxMessage& rec, const char* tag) {
  // The first delay response of either kind can fix the delay mechanism and the transport, and
  // later responses then leave them alone.
  PtpEngineState& e = Ptp();
  std::string text;
  uint8_t profile = e.profile.load();
  // An E2E response overrides an earlier P2P choice, but a P2P response is adopted only while the
  // profile is still Any, so E2E takes precedence.
  if (mechanism == kProfileE2E ? (profile == kProfileAny || profile == kProfileP2P)
                               : profile == kProfileAny) {
    e.profile = mechanism;
    text = mechanism == kProfileE2E ? "PTP delay type is E2E" : "PTP delay type is P2P";
  }
  // Transport 0 means not yet known. A multicast arrival records 3 and anything else records 1,
  // the same coding that SendDelayRequest and SendPortDSQuery test against 1 for unicast.
  if (e.transport.load() == 0) {
    uint8_t t = (rec.transport & kTfCastMask) == kTfMulticast ? 3 : 1;
    e.transport = t;
    text += text.empty() ? "PTP transport is " : ", transport is ";
    text += PtpTransportName(t);
  }
  // The attempt counters for every mechanism restart whenever something new was learned, so one
  // log line covers both discoveries.
  if (!text.empty()) {
    e.e2eAttempts = 0;
    e.p2pAttempts = 0;
    e.unicastAttempts = 0;
    QVLOG_TAG(4, 0, tag, "%s", text.c_str());
  }
}

// Rejects a response that does not belong to the outstanding request; logs why.
bool ResponseTimingOK(const char* kind, const char* source, int64_t sent, int64_t mono,
                      const char* tag) {
  // Complete zeroes stamp and mono, so a second response to a request that has already been
  // measured is rejected here just like one with no request at all.
  if (sent == 0 || mono == 0) {
    QVLOG_TAG(5, 0, tag, "PTP %s response from %s unexpected; no request outstanding", kind, source);
    return false;
  }
  return true;
}

// Accepts a reply only if it arrives within two whole seconds of the monotonic send time: 1.99 s
// passes, 2.0 s fails.
bool ResponseAgeOK(const char* kind, const char* source, int64_t mono, const char* tag) {
  int64_t s = SecondsSince(mono, MonotonicNs());
  if (s < 0) {
    QVLOG_TAG(5, 0, tag, "PTP %s response from %s: reply received before request was sent", kind, source);
    return false;
  }
  if (s >= 2) {
    QVLOG_TAG(5, 0, tag, "PTP %s response from %s: reply received too late after request was sent",
              kind, source);
    return false;
  }
  return true;
}

// Caps the delay estimate d at the local bound l when l is positive and d is negative or larger; a
// non-positive l leaves d unchanged. For example, d = 5000 with l = 3000 gives 3000, and d = -20
// with l = 400 gives 400.
int64_t Bound(int64_t d, int64_t l) {
  if (l > 0 && (d < 0 || l < d)) return l;
  return d;
}

// D = (partial - stamp) / 2 with the local bound L = (boundPartial - mono) / 2.
void Complete(PtpEngineState::DelayExchange& x) {
  // E2E example: with t1 = 1000, t2 = 1600, t3 = 2000, t4 = 2400 and no corrections, partial is
  // 3000, stamp is t3 = 2000, and d = 500. The bound l is half the monotonic round trip less
  // corrections.
  int64_t d = (x.partial.load() - x.stamp.load()) / 2;
  int64_t l = (x.boundPartial.load() - x.mono.load()) / 2;
  // Clearing stamp and mono closes the exchange, so ResponseTimingOK turns away any late
  // duplicate.
  x.stamp = 0;
  x.mono = 0;
  Ptp().meanPathDelay.exchange(CalcMeanPathDelay(Bound(d, l)));
  Ptp().pathDelayMeasured.store(true);
}

// Called by a handler once the response's terms are stored: completes the measurement now, or
// leaves it to the sender when the transmit stamp is not final yet.
void CompleteOrDefer(PtpEngineState::DelayExchange& x) {
  // Phase 1 means the request is sent but its transmit stamp may still change. Moving it to 3
  // tells SendDelayRequest that the response terms are ready and the sender must call Complete.
  // Any other phase means the stamp is already final, so the measurement is completed here.
  int expected = 1;
  if (x.phase.compare_exchange_strong(expected, 3)) return;
  Complete(x);
}

// Builds the multicast destination: peerGroup selects the peer-delay group and otherwise the
// general group, for IPv6 or IPv4.
sockaddr_storage Group(int family, bool peerGroup, uint16_t port) {
  sockaddr_storage a{};
  if (family == AF_INET6) {
    auto& s6 = reinterpret_cast<sockaddr_in6&>(a);
    s6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, peerGroup ? "ff02::6b" : "ff05::181", &s6.sin6_addr);
    s6.sin6_port = htons(port);
    // The IPv6 group addresses need an interface scope, so the parent's interface index is used.
    // The IPv4 branch has no equivalent.
    s6.sin6_scope_id = uint32_t(Ptp().parentIfIndex.load());
  } else {
    auto& s4 = reinterpret_cast<sockaddr_in&>(a);
    s4.sin_family = AF_INET;
    inet_pton(AF_INET, peerGroup ? "224.0.0.107" : "224.0.1.129", &s4.sin_addr);
    s4.sin_port = htons(port);
  }
  return a;
}
}  // namespace

// Unicast reuses the parent's address with only the port replaced. Multicast picks a group by
// message type and by the parent's address family, falling back to IPv4 for anything not IPv6.
sockaddr_storage PtpDestination(uint8_t type, bool unicast) {
  PtpEngineState& e = Ptp();
  // Message types up to 3 use port 319 and all others use port 320.
  uint16_t port = type <= 3 ? 319 : 320;
  if (unicast) {
    sockaddr_storage a = e.parentAddress;
    SetAddressPort(a, port);
    return a;
  }
  int family = e.parentAddress.ss_family == AF_INET6 ? AF_INET6 : AF_INET;
  bool peer = type == kMsgPdelayReq || type == kMsgPdelayResp || type == kMsgPdelayRespFollowUp;
  return Group(family, peer, port);
}

// Records the Sync's terms for later use by the Follow_Up and Delay_Resp handlers and returns
// offset terms. A one-step Sync gives usable A and B at once; a two-step Sync only arms the
// Follow_Up match.
PtpSyncResult On_Sync(PtpRxMessage& rec, const char* source) {
  PtpEngineState& e = Ptp();
  PtpSyncResult r;
  uint16_t last = e.lastSyncSeq.load();
  uint16_t seq = rec.hdr.sequenceId;
  // A sequence gap is only logged, never rejected. A stored value of 0 skips the check, so the
  // first Sync is never flagged.
  if (last != 0 && !SequenceFollows(last, seq))
    QVLOG_TAG(5, 0, "On_Sync", "PTP Sync from %s: SequenceId non-monotonic; last %u, this %u, expected %u",
              source, unsigned(last), unsigned(seq), unsigned(uint16_t(last + 1)));
  e.lastSyncSeq = seq;
  int64_t mpd = e.meanPathDelay.load();
  bool oneStep = !rec.hdr.TwoStep();
  int32_t utc = e.utcOffset.load();
  int64_t t2 = rec.rxTime, t1 = PtpTimestampToNs(rec.ts.timestamp, utc);
  int64_t c1 = CorrectionNs(rec.hdr.correctionField);
  // The arrival reference moves back by half the current mean path delay: t2 = 10000 with mpd =
  // 400 gives R = 9800.
  int64_t R = t2 - mpd / 2;
  e.syncOneStep = oneStep;
  e.t2 = t2;
  e.arrivalRef = R;
  e.lastSyncRx = t2;
  e.t1 = t1;
  e.c1 = c1;
  r.accepted = true;
  r.t2 = t2;
  r.R = R;
  // One-step example: t1 = 1000, t2 = 1600, mpd = 500, c1 = 0 gives A = 100 (offset) and B = 1500.
  if (oneStep) {
    r.A = t2 - t1 - mpd - c1;
    r.B = t1 + mpd + c1;
    e.expectedFollowUpSeq = 0;
    e.sampleSeen = true;
  } else {
    // For a two-step Sync, t1 from the Sync itself is provisional. Clearing the Follow_Up state
    // makes On_DelayResp refuse to measure until the matching Follow_Up supplies the precise t1
    // and c2.
    e.c2 = 0;
    e.lastFollowUpRx = 0;
    e.followUpArrived = false;
    e.expectedFollowUpSeq = seq;
  }
  return r;
}

// Only a Follow_Up whose sequenceId equals the last two-step Sync is used. It replaces t1, adds
// c2, and recomputes A and B from the t2, c1 and R stored by On_Sync.
PtpSyncResult On_SyncFollowup(PtpRxMessage& rec, const char* source) {
  PtpEngineState& e = Ptp();
  PtpSyncResult r;
  uint16_t expected = e.expectedFollowUpSeq.load();
  // On a mismatch, r is returned exactly as constructed, and none of the Follow_Up state is
  // touched.
  if (rec.hdr.sequenceId != expected) {
    QVLOG_TAG(5, 0, "On_SyncFollowup", "PTP Followup from %s: SequenceId %u does not match last sync %u",
              source, unsigned(rec.hdr.sequenceId), unsigned(expected));
    return r;
  }
  e.lastFollowUpRx = rec.rxTime;
  int64_t t1 = PtpTimestampToNs(rec.ts.timestamp, e.utcOffset.load());
  int64_t c2 = CorrectionNs(rec.hdr.correctionField);
  e.t1 = t1;
  e.c2 = c2;
  e.followUpArrived = true;
  // While calibrating, each accepted Follow_Up restarts the calibration round count and marks that
  // a sample was seen.
  if (e.portState.load() == kPortCalibrating) {
    e.calibrationRounds = 0;
    e.sampleSeen = true;
  }
  int64_t mpd = e.meanPathDelay.load();
  int64_t c1 = e.c1.load(), t2 = e.t2.load();
  r.accepted = true;
  r.t2 = t2;
  r.R = e.arrivalRef.load();
  // Both corrections are subtracted, because the two-step correction is split between the Sync
  // (c1) and the Follow_Up (c2).
  r.A = t2 - t1 - mpd - c1 - c2;
  r.B = t1 + mpd + c1 + c2;
  return r;
}

// Handles an E2E Delay_Resp. t3 is the local transmit stamp of the outstanding request and t4 is
// the master's receive time. The result goes through CompleteOrDefer so that it can be finished by
// whichever of this handler and SendDelayRequest runs last.
bool On_DelayResp(PtpRxMessage& rec, const char* source) {
  PtpEngineState& e = Ptp();
  const char* tag = "On_DelayResp";
  // Discovery runs before the sequence check, so even a mismatched response can fix the mechanism
  // and transport.
  Discover(kProfileE2E, rec, tag);
  uint16_t seq = e.delayReqSeq.load();
  if (rec.hdr.sequenceId != seq) {
    QVLOG_TAG(5, 0, tag, "PTP E2E response from %s: SequenceId %u does not match last E2E delay request %u",
              source, unsigned(rec.hdr.sequenceId), unsigned(seq));
    return false;
  }
  PtpEngineState::DelayExchange& x = e.e2e;
  int64_t t3 = x.stamp.load(), mono = x.mono.load();
  if (!ResponseTimingOK("E2E", source, t3, mono, tag)) return false;
  // A zero receiveTimestamp is rejected before the age check, so it is logged with its own reason.
  if (rec.resp.timestamp.IsZero()) {
    QVLOG_TAG(5, 0, tag, "PTP E2E response from %s: receiveTimestamp field is zero", source);
    return false;
  }
  if (!ResponseAgeOK("E2E", source, mono, tag)) return false;
  uint8_t profile = e.profile.load();
  // Telecom2008 and Enterprise keep their own mechanism when intervals are recomputed; every other
  // profile is treated as plain E2E here.
  uint8_t mech = (profile == kProfileTelecom2008 || profile == kProfileEnterprise) ? profile : uint8_t(kProfileE2E);
  CalcDelayReqInterval(rec.hdr.logMessageInterval, mech, source,
                       (rec.transport & kTfCastMask) == kTfMulticast ? 3 : 1);
  int64_t t4 = PtpTimestampToNs(rec.resp.timestamp, e.utcOffset.load());
  int64_t c3 = CorrectionNs(rec.hdr.correctionField);
  int64_t t1 = e.t1.load(), t2 = e.t2.load(), c1 = e.c1.load();
  int64_t corrections = c1 + c3;
  // In two-step mode the stored t1 is only final after the Follow_Up, so a response that lands
  // between the Sync and its Follow_Up is dropped rather than measured against a provisional t1.
  if (!e.syncOneStep.load()) {
    if (!e.followUpArrived.load()) {
      QVLOG_TAG(5, 0, tag, "PTP E2E response from %s: reply received between Sync and its Followup", source);
      return false;
    }
    corrections += e.c2.load();
  }
  // D = (t2 + t4 - t3 - t1 - c) / 2, L = (now - sent - c) / 2 (monotonic).
  x.partial = t2 + t4 - t1 - corrections;
  x.boundPartial = MonotonicNs() - corrections;
  // Both partial terms are stored before the phase is tested, so Complete never reads half-written
  // values, whichever thread runs it.
  CompleteOrDefer(x);
  return true;
}

// Handles a Pdelay_Resp. The stamp of the p2p exchange is t1, our request's transmit time. A
// one-step response finishes the measurement here; a two-step one only stores t2, c4 and t4 for
// On_PDelayFollowup.
bool On_PDelayResp(PtpRxMessage& rec, const char* source) {
  PtpEngineState& e = Ptp();
  const char* tag = "On_PDelayResp";
  Discover(kProfileP2P, rec, tag);
  uint16_t seq = e.pdelayReqSeq.load();
  if (rec.hdr.sequenceId != seq) {
    QVLOG_TAG(5, 0, tag, "PTP P2P response from %s: sequenceId %u does not match last P2P delay request %u",
              source, unsigned(rec.hdr.sequenceId), unsigned(seq));
    return false;
  }
  PtpEngineState::DelayExchange& x = e.p2p;
  // t1 here is the local request stamp, unlike On_Sync's t1, which is the master's origin time.
  int64_t t1 = x.stamp.load(), mono = x.mono.load();
  if (!ResponseTimingOK("P2P", source, t1, mono, tag)) return false;
  if (!ResponseAgeOK("P2P", source, mono, tag)) return false;
  int64_t c4 = CorrectionNs(rec.hdr.correctionField);
  e.pT2 = PtpTimestampToNs(rec.resp.timestamp, e.utcOffset.load());
  e.pC4 = c4;
  e.pT4 = rec.rxTime;
  bool oneStep = !rec.hdr.TwoStep();
  e.pRespOneStep = oneStep;
  // A two-step response leaves the exchange open. The interval is not recomputed until the
  // follow-up arrives.
  if (!oneStep) return true;
  CalcDelayReqInterval(rec.hdr.logMessageInterval, kProfileP2P, source,
                       (rec.transport & kTfCastMask) == kTfMulticast ? 3 : 1);
  // D = (t4 - t1 - c4) / 2
  x.partial = rec.rxTime - c4;
  // One-step example: t1 = 0, t4 = 900 and c4 = 100 give partial 800, so Complete yields d = 400.
  x.boundPartial = MonotonicNs() - c4;
  CompleteOrDefer(x);
  return true;
}

// Completes a two-step peer delay. It requires a matching sequenceId, an open exchange, and a
// stored two-step Pdelay_Resp (pT4 set, pRespOneStep false).
bool On_PDelayFollowup(PtpRxMessage& rec, const char* source) {
  PtpEngineState& e = Ptp();
  const char* tag = "On_PDelayFollowup";
  uint16_t seq = e.pdelayReqSeq.load();
  if (rec.hdr.sequenceId != seq) {
    QVLOG_TAG(5, 0, tag,
              "PTP P2P-followup response from %s: sequenceId %u does not match last P2P delay request %u",
              source, unsigned(rec.hdr.sequenceId), unsigned(seq));
    return false;
  }
  PtpEngineState::DelayExchange& x = e.p2p;
  // A zero pT4 means no two-step Pdelay_Resp is waiting, either because none arrived or because an
  // earlier follow-up already consumed it.
  if (x.stamp.load() == 0 || x.mono.load() == 0 || e.pT4.load() == 0) {
    QVLOG_TAG(5, 0, tag, "PTP P2P-followup response from %s unexpected; no request outstanding", source);
    return false;
  }
  if (e.pRespOneStep.load()) {
    QVLOG_TAG(5, 0, tag, "PTP P2P-followup response from %s unexpected; P2P response was one-step", source);
    return false;
  }
  CalcDelayReqInterval(rec.hdr.logMessageInterval, kProfileP2P, source,
                       (rec.transport & kTfCastMask) == kTfMulticast ? 3 : 1);
  int64_t t3 = PtpTimestampToNs(rec.resp.timestamp, e.utcOffset.load());
  int64_t c5 = CorrectionNs(rec.hdr.correctionField);
  int64_t c4 = e.pC4.load(), t2 = e.pT2.load(), t4 = e.pT4.load();
  // D = (t4 + t2 - t1 - t3 - c4 - c5) / 2
  x.partial = t4 + t2 - t3 - c4 - c5;
  x.boundPartial = MonotonicNs() - c4 - c5;
  // Clearing pT2 and pT4 makes a repeated follow-up for the same request fail the check above.
  // Example: t1 = 0, t2 = 300, t3 = 500, t4 = 1000 with no corrections gives d = 400.
  e.pT2 = 0;
  e.pT4 = 0;
  CompleteOrDefer(x);
  return true;
}

// Empties the three-sample median filter under the same mutex that CalcMeanPathDelay uses, and
// marks the path delay as unmeasured again.
void ResetMeanPathDelayFilter() {
  PtpEngineState& e = Ptp();
  std::lock_guard<std::mutex> lk(e.mpdMutex);
  e.mpdHeld = 0;
  e.mpdNext = 0;
  e.lastFilteredDelay = 0;
  e.pathDelayMeasured.store(false);
}

// Filters raw delays in nanoseconds. Negatives become 0, values above an optional cap given in
// microseconds are limited to it, and the result is the median of the last three samples.
int64_t CalcMeanPathDelay(int64_t v) {
  PtpEngineState& e = Ptp();
  if (v < 0) v = 0;
  uint64_t cap = parms.ptpMeanPathDelayCap;
  // A cap of 0 disables capping. A cap of 50 limits v to 50000 ns. The INT64_MAX / 1000 test keeps
  // cap * 1000 from overflowing.
  if (cap != 0 && cap < uint64_t(INT64_MAX / 1000) && uint64_t(v) > cap * 1000) {
    QVLOG_TAG(5, 0, "CalcMeanPathDelay", "Capped meanPathDelay to %llu microseconds",
              static_cast<unsigned long long>(cap));
    v = int64_t(cap * 1000);
  }
  std::lock_guard<std::mutex> lk(e.mpdMutex);
  // mpdNext cycles through 0, 1, 2. Until three samples exist, mpdHeld counts them, and they
  // occupy slots 0 to mpdHeld - 1, so the copy below reads only filled slots.
  e.mpdRing[e.mpdNext] = v;
  e.mpdNext = (e.mpdNext + 1) % 3;
  if (e.mpdHeld < 3) ++e.mpdHeld;
  int64_t s[3];
  for (int i = 0; i < e.mpdHeld; ++i) s[i] = e.mpdRing[i];
  for (int i = 1; i < e.mpdHeld; ++i)
    for (int j = i; j > 0 && s[j] < s[j - 1]; --j) std::swap(s[j], s[j - 1]);
  // One sample is returned as is. Two samples are averaged: 100 and 300 give 200. Three samples
  // give the middle value after insertion sort: 300, 100, 200 gives 200.
  int64_t r = e.mpdHeld == 2 ? (s[0] + s[1]) / 2 : s[e.mpdHeld / 2];
  e.lastFilteredDelay = r;
  return r;
}

// Timeout equals the announce interval in whole seconds times the multiplier m, limited to 16. n =
// 1 with m = 3 gives 6; n = -3 with m = 3 gives 3; n = 4 with m = 3 gives 48, capped to 16.
int32_t AnnounceTimeoutSeconds(int8_t n, uint8_t m) {
  if (n == kLogIntervalUnspecified) n = 0;
  int32_t t = Pow2Ceil(ClampLogInterval(n)) * m;
  if (t < m) t = m;
  return t > 16 ? 16 : t;
}

// Below one second the timeout is fixed at 3 s. Otherwise it is twice the interval plus one: n = 0
// gives 3, n = 1 gives 5, n = 6 gives 129, capped to 128.
int32_t SyncTimeoutSeconds(int8_t n) {
  if (n == kLogIntervalUnspecified) n = 0;
  n = ClampLogInterval(n);
  if (n < 0) return 3;
  int32_t t = 2 * Pow2Ceil(n) + 1;
  return t > 128 ? 128 : t;
}

// Converts a log interval to 1 to 16 whole seconds, for example n = 2 gives 4 and n = 5 gives 32,
// capped to 16.
int32_t DelayReqIntervalSeconds(int8_t n) {
  PtpEngineState& e = Ptp();
  // After a successful PortDS reply, the master's logged delay interval replaces whatever n the
  // caller passed.
  if (e.portDSStatus.load() == kPortDSSuccess) n = e.masterDelayLog.load();
  if (n == kLogIntervalUnspecified) return 1;
  int32_t s = Pow2Ceil(ClampLogInterval(n));
  return s < 1 ? 1 : s > 16 ? 16 : s;
}

// Returns true only when the computed timeout or the multiplier differs from what was recorded. A
// repeat of the same interval and multiplier, once it has been logged, returns false early without
// recomputing.
bool UpdateParentDSAnnounceInterval(int8_t n) {
  PtpEngineState& e = Ptp();
  n = ClampLogInterval(n);
  uint8_t m = e.announceMultiplier.load();
  // All four conditions must hold to skip the update: a timeout is set, it has been logged, and
  // neither the multiplier nor the interval has changed.
  if (e.announceTimeout.load() >= 0 && e.announceLoggedTimeout >= 0 && e.announceLoggedMultiplier == m &&
      e.announceLog == n)
    return false;
  e.announceLog = n;
  int32_t t = AnnounceTimeoutSeconds(n, m);
  bool changed = t != e.announceTimeout.load() || e.announceLoggedMultiplier != m;
  e.announceTimeout = t;
  e.announceLoggedMultiplier = m;
  if (changed || e.announceLoggedTimeout < 0) {
    QVLOG_TAG(5, 0, "UpdateParentDSAnnounceInterval", "PTP Announce interval %ums, timeout set to %u second%s",
              LogIntervalMs(n), unsigned(t), t == 1 ? "" : "s");
    e.announceLoggedTimeout = t;
  }
  return changed;
}

// Stores the Sync interval, tells the servo about it, and sets the Sync timeout. It returns true
// whenever it gets past the early returns, even if the timeout value stays the same.
bool UpdateParentDSSyncInterval(int8_t n, bool oneStep) {
  PtpEngineState& e = Ptp();
  n = ClampLogInterval(n);
  // A Sync that does not say its interval (0x7F) keeps the one we know.
  if (n == kLogIntervalUnspecified) {
    if (e.syncTimeout.load() >= 0) return false;
    n = 0;
  }
  // A repeated interval that has already been logged returns without touching the servo.
  if (e.syncTimeout.load() >= 0 && e.syncLoggedTimeout >= 0 && e.syncLog.load() == n) return false;
  // The servo is never given a negative log interval; sub-second rates are passed as 0.
  ptpservo::SetSyncInterval(n < 0 ? 0 : n);
  e.syncLog = n;
  int32_t t = SyncTimeoutSeconds(n);
  bool changed = t != e.syncTimeout.load();
  e.syncTimeout = t;
  if (changed || e.syncLoggedTimeout < 0) {
    QVLOG_TAG(5, 0, "UpdateParentDSSyncInterval", "PTP %s-step Sync interval %ums, timeout set to %u second%s",
              oneStep ? "One" : "Two", LogIntervalMs(n), unsigned(t), t == 1 ? "" : "s");
    e.syncLoggedTimeout = t;
  }
  // Unlike the announce variant, this returns true even when t equals the previous timeout.
  // changed only controls logging here.
  return true;
}

// Sets delayLog and delayInterval from the interval a response advertises, records the mechanism
// as the profile, and returns true if the interval or the profile changed. An unspecified interval
// falls back to the Sync log interval.
bool CalcDelayReqInterval(int8_t n, uint8_t mechanism, const char* masterText, uint8_t transport) {
  PtpEngineState& e = Ptp();
  n = ClampLogInterval(n);
  // Because the fallback is syncLog, a master that leaves the delay interval unspecified makes
  // requests follow the Sync rate.
  if (n == kLogIntervalUnspecified) n = e.syncLog.load();
  bool changed = false;
  // Telecom2008 takes its interval directly from n, which is overridden by the master's PortDS
  // value if one was received. Enterprise fixes it at 1 s with log 0.
  if (mechanism == kProfileTelecom2008) {
    int32_t i = DelayReqIntervalSeconds(n);
    changed |= i != e.delayInterval.load();
    e.delayInterval = i;
  } else if (mechanism == kProfileEnterprise) {
    changed |= e.delayInterval.load() != 1;
    e.delayLog = 0;
    e.delayInterval = 1;
  }
  // Negative logs are stored as 0, so any interval faster than 1 s is recorded as 1 s.
  int8_t np = n < 0 ? 0 : n;
  if (np != e.delayLog.load()) {
    e.delayLog = np;
    int32_t i = DelayReqIntervalSeconds(np);
    changed |= i != e.delayInterval.load();
    e.delayInterval = i;
  }
  // A response of a different mechanism switches the profile and always counts as a change.
  if (mechanism != e.profile.load()) {
    e.profile = mechanism;
    changed = true;
  }
  int32_t interval = e.delayInterval.load();
  // Logs only when the interval differs from the last logged value, so repeated responses at the
  // same rate stay quiet.
  if (interval != e.delayLoggedInterval) {
    QVLOG_TAG(4, 0, "CalcDelayReqInterval", "PTP %s %s delay request interval for %s set to %u second%s (auto)",
              PtpProfileShortName(e.profile.load()), PtpTransportName(transport),
              masterText && masterText[0] ? masterText : "master", unsigned(interval),
              interval == 1 ? "" : "s");
    e.delayLoggedInterval = interval;
  }
  return changed;
}

// Builds, optionally signs, and sends one Delay_Req or Pdelay_Req. It opens the exchange that the
// response handlers close, and returns false if the port state, the mechanism, or the send rules
// it out.
bool SendDelayRequest(uint8_t mechanism, uint8_t transport) {
  PtpEngineState& e = Ptp();
  uint8_t state = e.portState.load();
  // Delay requests go out only while calibrating or slave; all other port states return false
  // before any sequence number is consumed.
  if (state != kPortCalibrating && state != kPortSlave) return false;
  bool p2p = mechanism == kProfileP2P;
  if (!p2p && mechanism != kProfileE2E && mechanism != kProfileTelecom2008 &&
      mechanism != kProfileEnterprise)
    return false;
  // Transport 1 is the unicast coding used by Discover; any other value sends to the multicast
  // group.
  bool unicast = transport == 1;
  bool v20 = e.masterMinorVersion == 0;
  PtpHeader h;
  h.messageType = p2p ? kMsgPdelayReq : kMsgDelayReq;
  h.majorSdoId = e.masterMajorSdo;
  h.minorVersionPTP = e.masterMinorVersion;
  h.versionPTP = 2;
  h.messageLength = p2p ? 54 : 44;
  h.domainNumber = e.domainNumber.load();
  h.minorSdoId = e.masterMinorSdo;
  h.flags0 = unicast ? 0x04 : 0;
  h.sourcePortIdentity = e.portIdentity;
  std::atomic<uint16_t>& counter = p2p ? e.pdelayReqSeq : e.delayReqSeq;
  // The counter holds the id of the last request sent. The handlers compare responses against that
  // same value, so only the newest request can match.
  h.sequenceId = uint16_t(counter.fetch_add(1) + 1);
  h.controlField = v20 ? (p2p ? 5 : 1) : 0;
  h.logMessageInterval = kLogIntervalUnspecified;
  uint8_t buf[128] = {};
  EncodeHeader(h, buf);
  int64_t built = NowNs();
  PtpTimestampBody body{NsToPtpTimestamp(built, e.utcOffset.load())};
  size_t len = p2p ? EncodePdelayReqBody(body, buf) : EncodeTimestampBody(body, buf);
  // Signing needs security enabled, outgoing delay signing enabled, a master minor version other
  // than 0, and a nonzero key for this message type; otherwise the packet goes out unsigned.
  if (parms.ptpSecurityEnabled && parms.ptpSignOutgoingDelay && !v20) {
    KeyRingSettings keys = TheKeyRing().Settings();
    uint16_t key = p2p ? keys.ptpPDelayReqKey : keys.ptpDelayReqKey;
    if (key) len = PTPSignOutgoingPacket(key, buf, len, sizeof buf);
  }
  sockaddr_storage to = PtpDestination(h.messageType, unicast);
  PtpEngineState::DelayExchange& x = p2p ? e.p2p : e.e2e;
  // The request is outstanding from here: a response may be handled as soon as the send
  // returns, before the transmit stamp below is stored (see DelayExchange). The monotonic
  // send time is taken after signing so the HMAC does not count as path delay.
  x.phase = 1;
  x.stamp = built;
  x.mono = MonotonicNs();
  int64_t tx = 0;
  int r = PtpSend(to, e.parentIfIndex.load(), buf, len, &tx);
  // When the send fails, the exchange is reset to phase 0 with zero stamps, so any response that
  // arrives later is rejected by ResponseTimingOK.
  if (r != 0) {
    x.stamp = 0;
    x.mono = 0;
    x.phase = 0;
    return false;
  }
  // A nonzero transmit stamp reported by PtpSend replaces the build time as t1 or t3; otherwise
  // the build time stays the stamp.
  if (tx != 0) x.stamp = tx;
  int expected = 1;
  // If the handler already moved the phase from 1 to 3, its terms are stored but unused. The stamp
  // is final now, so the measurement is completed here instead.
  if (!x.phase.compare_exchange_strong(expected, 2)) {
    x.phase = 2;
    Complete(x);  // the response came first
  }
  // Statistics use the same time that was stored as the stamp: the transmit stamp if there is one,
  // otherwise the build time.
  PtpCountSent(h.messageType, len, tx ? tx : built);
  return true;
}

// Encodes a management message with one TLV for managementId into out and returns the length from
// EncodeManagementBody. out must hold at least 54 bytes, which are zeroed first.
size_t BuildManagementGet(uint8_t* out, uint8_t domain, bool unicast, const PtpPortIdentity& source,
                          const PtpPortIdentity& target, uint16_t sequence, uint16_t managementId) {
  PtpHeader h;
  h.messageType = kMsgManagement;
  ManagementVersion(domain, &h);
  h.messageLength = 54;
  h.domainNumber = domain;
  h.flags0 = unicast ? 0x04 : 0;
  h.sourcePortIdentity = source;
  h.sequenceId = sequence;
  h.controlField = h.minorVersionPTP ? 0 : 4;
  h.logMessageInterval = kLogIntervalUnspecified;
  // Zeroing the fixed 54 bytes leaves every field that is not set above at zero.
  memset(out, 0, 54);
  EncodeHeader(h, out);
  PtpManagementBody b;
  b.targetPortIdentity = target;
  b.startingBoundaryHops = 8;
  b.boundaryHops = 8;
  b.actionField = 0;
  b.tlvType = 1;
  b.managementId = managementId;
  return EncodeManagementBody(b, out);
}

// Sends one PortDS query to the parent and records its sequence number, so HandlePortDataSetReply
// can match the reply. It is skipped for Telecom2008, for Enterprise, when disabled, or outside
// the calibrating and slave states.
bool SendPortDSQuery() {
  PtpEngineState& e = Ptp();
  uint8_t state = e.portState.load();
  uint8_t profile = e.profile.load();
  if (state != kPortCalibrating && state != kPortSlave) return false;
  // These profiles never query the master's port data set, so their delay interval comes only from
  // responses.
  if (profile == kProfileTelecom2008 || profile == kProfileEnterprise || !parms.ptpPortDSEnabled)
    return false;
  // The status becomes Waiting before the send. If the send fails, portDSOutstanding is not
  // raised, so CheckPortDataSetResponse leaves this query alone.
  e.portDSStatus = kPortDSWaiting;
  uint16_t seq = uint16_t(e.mgmtSequence.fetch_add(1) + 1);
  e.portDSSequence = seq;
  bool unicast = e.transport.load() == 1;
  uint8_t buf[64];
  size_t len = BuildManagementGet(buf, e.domainNumber.load(), unicast, e.portIdentity,
                                  e.parentPortIdentity, seq, 0x2004);
  e.countdown[kCdPortDSQuery] = -1;
  // Unicast goes to the parent's address; otherwise the general multicast group is used.
  if (PtpSend(PtpDestination(kMsgManagement, unicast), e.parentIfIndex.load(), buf, len, nullptr) != 0)
    return false;
  PtpCountSent(kMsgManagement, len, NowNs());
  ++e.portDSOutstanding;
  return true;
}

// Called when the response wait ends. A first timeout re-arms the query to run again after 2; a
// second timeout gives up and sets the status to TimedOut.
void CheckPortDataSetResponse() {
  PtpEngineState& e = Ptp();
  uint8_t state = e.portState.load();
  if (!parms.ptpPortDSEnabled || (state != kPortCalibrating && state != kPortSlave)) return;
  // Acts only while a query is outstanding and still waiting; a reply that already arrived has
  // changed the status.
  if (e.portDSOutstanding.load() <= 0 || e.portDSStatus.load() != kPortDSWaiting) return;
  e.portDSOutstanding = 0;
  // portDSRetries is not reset here, so only the first timeout in its count leads to a retry.
  if (++e.portDSRetries == 1) {
    e.countdown[kCdPortDSQuery] = 2;
    return;
  }
  // After giving up, both PortDS countdowns are set to -1.
  e.portDSStatus = kPortDSTimedOut;
  e.countdown[kCdPortDSQuery] = -1;
  e.countdown[kCdPortDSResponse] = -1;
  char parent[128];
  PtpParentText(parent, sizeof parent);
  QVLOG_TAG(5, 0, "CheckPortDataSetResponse", "PTP no response to PortDS query of %s; giving up",
            parent[0] ? parent : "master");
}

// Accepts only a management response from the parent, addressed to our port, in our domain or
// domain 255, carrying this managementId and the last query's sequence. Any mismatch returns false
// and changes nothing.
bool HandlePortDataSetReply(const PtpRxMessage& rec, const char* source) {
  PtpEngineState& e = Ptp();
  const PtpManagementBody& m = rec.mgmt;
  // actionField 2 and tlvType 1 are the only accepted values, and the message must be marked as
  // coming from the parent.
  if (m.actionField != 2 || !(rec.transport & kTfFromParent) || m.tlvType != 1) return false;
  if (!(m.targetPortIdentity == e.portIdentity)) return false;
  uint8_t domain = rec.hdr.domainNumber;
  if (domain != e.domainNumber.load() && domain != 255) return false;
  if (m.managementId != 0x2004 || rec.hdr.sequenceId != e.portDSSequence.load()) return false;
  uint8_t transport = (rec.transport & kTfCastMask) == kTfMulticast ? 3 : 1;
  // lengthField counts the managementId: the whole data set needs 28.
  PtpPortDataSet ds;
  uint8_t status;
  // A short lengthField or a failed decode marks the reply WrongSize and keeps the previously
  // stored master data set.
  if (m.lengthField < 28 || !DecodePortDataSet(m.data, m.dataLength, &ds)) {
    status = kPortDSWrongSize;
  } else {
    // Only an announce multiplier from 2 to 10 counts as success, but the data set and delay log
    // below are stored even when it is out of bounds.
    status = (ds.announceReceiptTimeout >= 2 && ds.announceReceiptTimeout <= 10) ? kPortDSSuccess
                                                                                 : kPortDSOutOfBounds;
    int8_t log;
    // The delay mechanism selects which logged interval applies: code 2 uses the peer-delay
    // interval, and a few codes get fixed values.
    switch (ds.delayMechanism) {
      case 0: case 1: case 0xF0: log = ds.logMinDelayReqInterval; break;
      case 2: log = ds.logMinPdelayReqInterval; break;
      case 0xF1: log = 0; break;
      case 0xFE: log = 127; break;
      default: log = ds.logMinDelayReqInterval; break;
    }
    log = ClampLogInterval(log);
    // Negative logs are stored as 0, so DelayReqIntervalSeconds never sees a sub-second master
    // value.
    if (log < 0) log = 0;
    e.masterDelayLog = log;
    e.masterPortDS = ds;
  }
  e.portDSStatus = status;
  // The status is stored before this call, because On_PortDataSetReply decides what to apply from
  // it.
  On_PortDataSetReply(source);
  if (LogLevelEnabled(6))
    QVLOG_TAG(6, 0, "On_Management", "PTP Management \"%s %s\" from %s %s to %s, domain %u, %u bytes (%s)",
              "PortDS", "Response", source, PtpTransportName(transport),
              PtpPortIdentityText(m.targetPortIdentity).c_str(), unsigned(domain),
              unsigned(rec.rxLength), status == kPortDSSuccess ? "OK" : "NA");
  return true;
}

// Applies a finished PortDS reply. It updates the announce multiplier and timeout, the delay
// mechanism and the delay interval, and re-arms or stops the related countdowns.
void On_PortDataSetReply(const char* source) {
  PtpEngineState& e = Ptp();
  // The outstanding count never goes below 0, even for replies that arrive after a timeout cleared
  // it.
  if (e.portDSOutstanding.load() > 0) --e.portDSOutstanding;
  uint8_t status = e.portDSStatus.load();
  // Na and Waiting mean there is nothing to apply yet; the query stays in progress.
  if (status == kPortDSNa || status == kPortDSWaiting) return;
  // Any status ordered at or after NotSupported counts as a rejection, which stops both PortDS
  // countdowns.
  if (status >= kPortDSNotSupported) {
    QVLOG_TAG(5, 0, "On_PortDataSetReply", "PTP \"PortDS response\" from %s rejected: %s", source,
              PtpPortDSStatusName(status));
    e.countdown[kCdPortDSQuery] = -1;
    e.countdown[kCdPortDSResponse] = -1;
    return;
  }
  e.countdown[kCdPortDSResponse] = -1;
  const PtpPortDataSet& ds = e.masterPortDS;
  // A new multiplier recomputes the announce timeout from the master's logged interval and
  // restarts the announce countdown with it.
  if (ds.announceReceiptTimeout != e.announceMultiplier.load()) {
    QVLOG_TAG(5, 0, "On_PortDataSetReply", "PTP master %s changed announce multiplier from %u to %u",
              source, unsigned(e.announceMultiplier.load()), unsigned(ds.announceReceiptTimeout));
    e.announceMultiplier = ds.announceReceiptTimeout;
    int32_t t = AnnounceTimeoutSeconds(ds.logAnnounceInterval, ds.announceReceiptTimeout);
    e.announceTimeout = t;
    e.countdown[kCdAnnounce] = t;
  }
  uint8_t profile = e.profile.load(), mapped = profile;
  // Unlisted mechanism codes keep the current profile; only the listed codes can switch it.
  switch (ds.delayMechanism) {
    case 0: case 1: case 0xF0: mapped = kProfileE2E; break;
    case 2: case 3: mapped = kProfileP2P; break;
    case 0xF1: mapped = kProfileEnterprise; break;
    case 4: mapped = kProfileDisabled; break;
    default: break;
  }
  if (mapped != profile) {
    QVLOG_TAG(5, 0, "On_PortDataSetReply", "PTP master %s changed delay mechanism from %s to %s", source,
              PtpProfileShortName(profile), PtpProfileShortName(mapped));
    e.profile = mapped;
  }
  // A disabled mechanism stops the delay-request countdown and skips the interval update.
  if (mapped == kProfileDisabled) {
    e.countdown[kCdDelayReq] = -1;
    return;
  }
  int8_t log = e.masterDelayLog.load();
  // The countdown restarts only when the master's log differs from the current one, so a repeated
  // reply does not delay the next request.
  if (log != e.delayLog.load()) {
    e.delayLog = log;
    int32_t i = DelayReqIntervalSeconds(log);
    e.delayInterval = i;
    e.countdown[kCdDelayReq] = i;
  }
}
