#pragma once
// Orders a product's sensors so that each runs after the sensors it refers to, and gathers the
// sensors that depend on a replication sensor into its group, run by that sensor once per replica.

#include <vector>

class CProduct;
class CSensor;

constexpr int kReplicationSensorType = 83;
constexpr int kScriptSensorType = 9;
constexpr int kStatisticsSensorType = 65;

// Grouping status of a sensor; any but OK keeps the sensor from running.
enum : int {
    GROUPING_OK = 0,
    GROUPING_CONFLICT = 1,       // would belong to two groups
    GROUPING_REGION_OUTSIDE = 2, // its region is positioned by a sensor outside its group
    GROUPING_NESTED = 3,         // a replication sensor reached by another group
    GROUPING_CYCLE_BREAKER = 4,  // a replication sensor used to break a reference cycle
};

// The member list of a replication sensor; the replication sensor type implements it.
class CReplicationMembers {
public:
    virtual ~CReplicationMembers() = default;
    virtual void ResetMembers() = 0;
    // False when the list could not grow.
    virtual bool AddMember(CSensor* sensor) = 0;
};

// Implemented by the script sensor type: whether its script reads other sensors' outputs.
class CScriptReplicationRole {
public:
    virtual ~CScriptReplicationRole() = default;
    virtual bool IgnoresSensorOutputs() const = 0;
};

// The whole pass: 0; -1 for a reference cycle no replication sensor can break; -6 when memory
// ran out or a member could not be added.
int GroupSensors(CProduct* product);
int AssignReplicationGroups(CProduct* product, std::vector<CSensor*>& replicationList);
int SortSensorsByDependency(CProduct* product);
int RebuildReplicationMembers(const std::vector<CSensor*>& replicationList, CProduct* product);
