/*
 * Sorts a product's sensors so that dependencies come first, and finds which sensors belong to
 * which replication sensor. GroupSensors runs the steps in a fixed order: AssignReplicationGroups
 * resets the grouping fields and spreads groups along references, SortSensorsByDependency relinks
 * the ring, and RebuildReplicationMembers refills the member lists from it. The steps share state
 * through the sensors' grouping fields, so sorting needs the statuses reset by assignment, and
 * rebuilding needs both the groups and the sorted ring.
 */
#include "inspection/grouping/sensor_grouping.h"

#include "foundation/stats/timing_statistic.h"
#include "imaging/roi/polymorph.h"
#include "inspection/product/product.h"
#include "inspection/sensor/sensor.h"

#include <algorithm>
#include <chrono>

namespace {

// Measures one scope into a statistic registered on first use.
class ScopeTimer {
public:
    // Keeps a reference to the caller's pointer, so later timers on the same variable reuse the
    // registration made here. If registration yields null, the scope goes unrecorded and the next
    // timer tries again.
    explicit ScopeTimer(CTimingStatistic*& statistic, const char* name) : m_statistic(statistic) {
        if (!m_statistic)
            m_statistic = RegisterTimingStatistic(name);
        m_start = std::chrono::steady_clock::now();
    }
    ~ScopeTimer() {
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - m_start);
        if (m_statistic)
            AddTimingSample(m_statistic, static_cast<int32_t>(us.count()));
    }
    ScopeTimer(const ScopeTimer&) = delete;
    ScopeTimer& operator=(const ScopeTimer&) = delete;

private:
    CTimingStatistic*& m_statistic;
    std::chrono::steady_clock::time_point m_start;
};

CTimingStatistic* g_candidateStat = nullptr;
CTimingStatistic* g_scanStat = nullptr;
CTimingStatistic* g_referenceStat = nullptr;

bool IsType(const CSensor* s, int type) {
    return s->GetModuleId() == type;
}

bool Contains(const std::vector<int>& group, int id) {
    return std::find(group.begin(), group.end(), id) != group.end();
}

bool AddMember(CSensor* replication, CSensor* member) {
    auto* members = dynamic_cast<CReplicationMembers*>(replication);
    return members && members->AddMember(member);
}

void ResetMembers(CSensor* replication) {
    if (auto* members = dynamic_cast<CReplicationMembers*>(replication))
        members->ResetMembers();
}

// group[0] is the replication sensor's id and joined ids follow it, so pushing s here lets sensors
// that refer to s be found next. The result of AddMember is dropped; RebuildReplicationMembers
// fills the list anew and reports a failure.
void Join(std::vector<int>& group, CSensor* s, CSensor* r) {
    s->m_replicationGroup = static_cast<int16_t>(group[0]);
    group.push_back(s->m_id);
    AddMember(r, s);
    // Only a region that follows another sensor can be positioned from outside the group.
    const CPolymorph* region = s->GetRegion();
    if (region && region->GetKind() != 0 && region->GetKind() != 1 && region->referenceId >= 0 &&
        !Contains(group, region->referenceId))
        s->m_groupingStatus = GROUPING_REGION_OUTSIDE;
}

// Script and statistics sensors may read a replication sensor directly without joining its group;
// that makes the group their candidate.
void AddToReplicationGroup(std::vector<int>& group, CSensor* s, CSensor* r, bool direct) {
    const int g = group[0];
    if (IsType(s, kReplicationSensorType)) {
        s->m_groupingStatus = GROUPING_NESTED;
        return;
    }
    const bool script = IsType(s, kScriptSensorType);
    if (script || IsType(s, kStatisticsSensorType)) {
        // Setting the candidate does not end the scan of s's references, because
        // AssignReplicationGroups goes on while the candidate is not -1. A later reference to a
        // group member then reaches the conflict below.
        if (direct) {
            s->m_groupingCandidate = g;
            return;
        }
        // A sensor with a candidate from an earlier group is visited again after joining this one.
        // Returning for its own group keeps it from being pushed again, which would make the group
        // grow on each pass and the loop run on.
        if (s->m_replicationGroup != -1) {
            if (s->m_replicationGroup != g)
                s->m_groupingStatus = GROUPING_CONFLICT;
            return;
        }
        if (script) {
            auto* role = dynamic_cast<CScriptReplicationRole*>(s);
            if (role && role->IgnoresSensorOutputs())
                return;
        }
        if (s->m_groupingCandidate == g) {
            s->m_groupingStatus = GROUPING_CONFLICT;
            return;
        }
        Join(group, s, r);
        return;
    }
    if (s->m_replicationGroup != -1) {
        s->m_groupingStatus = GROUPING_CONFLICT;
        return;
    }
    Join(group, s, r);
}

std::vector<CSensor*> RingOf(CProduct* product) {
    std::vector<CSensor*> ring;
    for (CSensor* s = FirstSensor(product); s; s = NextSensor(product, s))
        ring.push_back(s);
    return ring;
}

// Closes the order into a circle: with three sensors the first gets (0 + 3 - 1) % 3 = 2 as
// predecessor and the last gets 3 % 3 = 0 as successor.
void Relink(CProduct* product, const std::vector<CSensor*>& order) {
    const size_t n = order.size();
    for (size_t i = 0; i < n; ++i) {
        order[i]->m_next = order[(i + 1) % n];
        order[i]->m_prev = order[(i + n - 1) % n];
    }
    product->m_sensorRing = n ? order[0] : nullptr;
}

} // namespace

int AssignReplicationGroups(CProduct* product, std::vector<CSensor*>& list) {
    list.clear();
    const std::vector<CSensor*> ring = RingOf(product);
    for (CSensor* s : ring) {
        if (IsType(s, kReplicationSensorType)) {
            ResetMembers(s);
            list.push_back(s);
        }
        s->m_replicationGroup = -1;
        s->m_groupingCandidate = -1;
        s->m_groupingStatus = GROUPING_OK;
    }
    if (list.empty())
        return 0;
    std::vector<uint8_t> done(ring.size());
    std::vector<int> group;
    for (CSensor* r : list) {
        group.assign(1, r->m_id);
        // Cleared per replication sensor, because a sensor taken by one group must still be tested
        // against the next for a conflict to show.
        std::fill(done.begin(), done.end(), 0);
        size_t before = 0;
        // Repeats until a pass adds nothing, since a sensor may stand before the one it refers to.
        // In the ring 1, 2, 3 with replication sensor 1, where 2 refers to 3 and 3 to 1, the
        // passes add 3, then 2, then nothing.
        do {
            before = group.size();
            for (size_t j = 0; j < ring.size(); ++j) {
                CSensor* s = ring[j];
                if (done[j] || s == r)
                    continue;
                ScopeTimer candidate(g_candidateStat, "Sensor Grouping 1");
                CSensorIdList refs;
                {
                    ScopeTimer scan(g_scanStat, "Sensor Grouping 2");
                    s->CollectReferences(refs);
                }
                for (int k = 0; k < refs.GetCount(); ++k) {
                    ScopeTimer reference(g_referenceStat, "Sensor Grouping 3");
                    if (!Contains(group, refs[k]))
                        continue;
                    AddToReplicationGroup(group, s, r, refs[k] == group[0]);
                    if (s->m_groupingCandidate == -1) {
                        done[j] = 1;
                        break;
                    }
                }
            }
        } while (group.size() != before);
    }
    return 0;
}

// Places a sensor once the ids it refers to stand before the boundary. With A needing C, B nothing
// and C needing B, the first pass turns A B C into B A C and then B C A; the second places A.
int SortSensorsByDependency(CProduct* product) {
    std::vector<CSensor*> order = RingOf(product);
    const size_t n = order.size();
    size_t boundary = 0; // order[0, boundary) is sorted
    for (;;) {
        // Passes go on while they place sensors; a pass that places none meets a cycle.
        size_t before = n + 1;
        // Starting from n + 1, which boundary cannot equal, lets a pass run even right after a
        // cycle breaker was marked.
        while (boundary < n && boundary != before) {
            before = boundary;
            for (size_t i = boundary; i < n; ++i) {
                CSensor* c = order[i];
                bool placed =
                    IsType(c, kReplicationSensorType) && c->m_groupingStatus == GROUPING_CYCLE_BREAKER;
                if (!placed) {
                    CSensorIdList refs;
                    c->CollectReferences(refs);
                    placed = true;
                    for (int k = 0; k < refs.GetCount() && placed; ++k) {
                        placed =
                            std::any_of(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(boundary),
                                        [&](CSensor* p) { return p->m_id == refs[k]; });
                    }
                }
                if (!placed)
                    continue;
                // Keeps the relative order of the sensors still waiting.
                std::rotate(order.begin() + static_cast<std::ptrdiff_t>(boundary),
                            order.begin() + static_cast<std::ptrdiff_t>(i),
                            order.begin() + static_cast<std::ptrdiff_t>(i) + 1);
                // The rotation moved the waiting sensors up by one, so index i now holds one
                // already tried in this pass and i + 1 is still the next untried.
                ++boundary;
            }
        }
        if (boundary == n)
            break;
        // A cycle: a replication sensor still waiting may break it, once.
        auto breaker = std::find_if(order.begin() + static_cast<std::ptrdiff_t>(boundary), order.end(),
                                    [](CSensor* s) { return IsType(s, kReplicationSensorType); });
        // On failure the waiting sensors stay linked behind the sorted ones, so the ring loses
        // none.
        if (breaker == order.end() || (*breaker)->m_groupingStatus != GROUPING_OK) {
            Relink(product, order);
            return -1;
        }
        (*breaker)->m_groupingStatus = GROUPING_CYCLE_BREAKER;
    }
    Relink(product, order);
    return 0;
}

// Walking onward from r is enough on a sorted ring: a member refers to r, directly or through
// other members, and so stands behind it. The member list comes out in ring order.
int RebuildReplicationMembers(const std::vector<CSensor*>& list, CProduct* product) {
    for (CSensor* r : list) {
        ResetMembers(r);
        for (CSensor* s = NextSensor(product, r); s; s = NextSensor(product, s)) {
            if (s->m_replicationGroup == static_cast<int16_t>(r->m_id) && !AddMember(r, s))
                return -6;
        }
    }
    return 0;
}

int GroupSensors(CProduct* product) {
    if (!product || !product->m_sensorRing)
        return 0;
    std::vector<CSensor*> list;
    int r = AssignReplicationGroups(product, list);
    if (r != 0)
        return r;
    // Waits until the groups are settled, because AssignReplicationGroups reads -1 as having no
    // candidate.
    for (CSensor* s : list)
        s->m_groupingCandidate = 0;
    r = SortSensorsByDependency(product);
    if (r == 0 && !list.empty())
        r = RebuildReplicationMembers(list, product);
    return r;
}
