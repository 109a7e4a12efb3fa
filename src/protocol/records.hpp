#pragma once
// Payload records of the cloud channels. Plain values; the field order is the key order on the
// wire. Lists are optional so that a list never filled travels as null and one created empty
// as [], the way the cloud tells "not asked" from "none".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace protocol {

// One directory user as the cloud delivers it.
struct UserInfo {
  std::string UserID;
  std::string Username;
  std::string DisplayName;
  std::string HashType;
  std::string HashMeta;
  std::string SrpVerifier;
  std::string SrpSalt;
  std::string UserStatus;  // "Active", "Disabled", anything else counts as not active
  int64_t UID = 0;
  int64_t GID = 0;
  std::string TOTPKey;
  std::string Privilege;  // "administrator", "general", "sudo", "local_admin"
  int64_t Version = 0;
  ORBIX_JSON_FIELDS(JSON_FIELD(UserInfo, UserID, "id"), JSON_FIELD(UserInfo, Username, "username"),
                    JSON_FIELD(UserInfo, DisplayName, "displayName"), JSON_FIELD(UserInfo, HashType, "hashType"),
                    JSON_FIELD(UserInfo, HashMeta, "hashMeta"), JSON_FIELD(UserInfo, SrpVerifier, "srpVerifier"),
                    JSON_FIELD(UserInfo, SrpSalt, "srpSalt"), JSON_FIELD(UserInfo, UserStatus, "userStatus"),
                    JSON_FIELD(UserInfo, UID, "uid"), JSON_FIELD(UserInfo, GID, "gid"),
                    JSON_FIELD(UserInfo, TOTPKey, "totpKey"), JSON_FIELD(UserInfo, Privilege, "privilege"),
                    JSON_FIELD(UserInfo, Version, "version"))
};

// Id kinds of a user query and of the lists in its answer.
inline constexpr std::string_view kIDTypeID = "ID";
inline constexpr std::string_view kIDTypeUsername = "Username";

// Answer on "user".
struct UserInfos {
  std::optional<std::vector<std::string>> NotFound;
  std::optional<std::vector<std::string>> Forbidden;
  std::optional<std::vector<UserInfo>> Users;
  std::string IDType;
  ORBIX_JSON_FIELDS(JSON_FIELD(UserInfos, NotFound, "notFound"), JSON_FIELD(UserInfos, Forbidden, "forbidden"),
                    JSON_FIELD(UserInfos, Users, "users"), JSON_FIELD(UserInfos, IDType, "idType"))
};

// One entry of a user query; Version is 0 when the agent holds no record.
struct GetSingleUser {
  std::string ID;
  int64_t Version = 0;
  ORBIX_JSON_FIELDS(JSON_FIELD(GetSingleUser, ID, "id"), JSON_FIELD(GetSingleUser, Version, "version"))
};

// Query on "user"; never sent with an empty list.
struct GetUsers {
  std::optional<std::vector<GetSingleUser>> Users;
  std::string IDType;
  ORBIX_JSON_FIELDS(JSON_FIELD(GetUsers, Users, "users"), JSON_FIELD(GetUsers, IDType, "idType"))
};

// Requests without fields; both travel as {}.
struct GetDeviceMetaKey {
  ORBIX_JSON_FIELDS()
};
struct GetDeviceStatus {
  ORBIX_JSON_FIELDS()
};

// The device master key: Base64 of a blob encrypted under the device key.
struct DeviceMetaKeyMessage {
  std::string Key;
  ORBIX_JSON_FIELDS(JSON_FIELD(DeviceMetaKeyMessage, Key, "key"))
};

struct DeviceStatusMessage {
  std::string Status;
  ORBIX_JSON_FIELDS(JSON_FIELD(DeviceStatusMessage, Status, "status"))
};

// Action is "fullsync", "approve" or "remove"; other values are ignored.
struct NotifyDeviceMessage {
  std::string Action;
  ORBIX_JSON_FIELDS(JSON_FIELD(NotifyDeviceMessage, Action, "action"))
};

// Codes with an effect on the device.
inline constexpr int64_t kErrorCodeDeviceRemoved = 3;
inline constexpr int64_t kErrorCodeDeviceUUIDDuplicated = 4;

struct ErrorMessage {
  int64_t Code = 0;
  std::string Message;
  int64_t Timestamp = 0;
  ORBIX_JSON_FIELDS(JSON_FIELD(ErrorMessage, Code, "code"), JSON_FIELD(ErrorMessage, Message, "message"),
                    JSON_FIELD(ErrorMessage, Timestamp, "timestamp"))
};

// An offered agent version, handed unchanged to the self-upgrade.
struct DeviceUpgrade {
  std::string Major;
  std::string Minor;
  std::string Hotfix;
  std::string BuildNumber;
  std::string Url;
  std::string Checksum;
  ORBIX_JSON_FIELDS(JSON_FIELD(DeviceUpgrade, Major, "major"), JSON_FIELD(DeviceUpgrade, Minor, "minor"),
                    JSON_FIELD(DeviceUpgrade, Hotfix, "hotfix"), JSON_FIELD(DeviceUpgrade, BuildNumber, "build_number"),
                    JSON_FIELD(DeviceUpgrade, Url, "url"), JSON_FIELD(DeviceUpgrade, Checksum, "checksum"))
};

struct CommandMessage {
  std::string UUID;
  std::string Script;
  std::string Action;
  int64_t Timestamp = 0;
  ORBIX_JSON_FIELDS(JSON_FIELD(CommandMessage, UUID, "uuid"), JSON_FIELD(CommandMessage, Script, "script"),
                    JSON_FIELD(CommandMessage, Action, "action"), JSON_FIELD(CommandMessage, Timestamp, "timestamp"))
};

struct UserChangeMessage {
  std::string UserID;
  std::string Username;
  std::string Event;
  std::string Meta;
  int64_t Version = 0;
  ORBIX_JSON_FIELDS(JSON_FIELD(UserChangeMessage, UserID, "id"), JSON_FIELD(UserChangeMessage, Username, "username"),
                    JSON_FIELD(UserChangeMessage, Event, "event"), JSON_FIELD(UserChangeMessage, Meta, "meta"),
                    JSON_FIELD(UserChangeMessage, Version, "version"))
};

struct GroupChangeMessage {
  std::string Event;
  std::string Meta;
  int64_t Version = 0;
  ORBIX_JSON_FIELDS(JSON_FIELD(GroupChangeMessage, Event, "event"), JSON_FIELD(GroupChangeMessage, Meta, "meta"),
                    JSON_FIELD(GroupChangeMessage, Version, "version"))
};

struct SystemInfo {
  std::string Platform;
  std::string Hostname;
  std::string AgentVersion;
  std::string AgentAPIVersion;
  std::string CPUBrand;
  int32_t CPUPhysicalCores = 0;
  int32_t CPULogicalCores = 0;
  int64_t Memory = 0;  // bytes
  std::string UUID;
  std::string SerialNumber;
  std::string OS;
  std::string OSVersion;
  std::string Arch;
  ORBIX_JSON_FIELDS(JSON_FIELD(SystemInfo, Platform, "platform"), JSON_FIELD(SystemInfo, Hostname, "hostname"),
                    JSON_FIELD(SystemInfo, AgentVersion, "agentVersion"),
                    JSON_FIELD(SystemInfo, AgentAPIVersion, "agentApiVersion"),
                    JSON_FIELD(SystemInfo, CPUBrand, "cpuBrand"),
                    JSON_FIELD(SystemInfo, CPUPhysicalCores, "cpuPhysicalCores"),
                    JSON_FIELD(SystemInfo, CPULogicalCores, "cpuLogicalCores"), JSON_FIELD(SystemInfo, Memory, "memory"),
                    JSON_FIELD(SystemInfo, UUID, "uuid"), JSON_FIELD(SystemInfo, SerialNumber, "serialNumber"),
                    JSON_FIELD(SystemInfo, OS, "os"), JSON_FIELD(SystemInfo, OSVersion, "osVersion"),
                    JSON_FIELD(SystemInfo, Arch, "arch"))
};

struct SystemStatus {
  int64_t Uptime = 0;  // boot moment, seconds since the Unix epoch
  int64_t StorageTotal = 0;
  int64_t StorageUsage = 0;
  bool DiskEncrypted = false;
  std::string PrimaryIP;
  ORBIX_JSON_FIELDS(JSON_FIELD(SystemStatus, Uptime, "uptime"), JSON_FIELD(SystemStatus, StorageTotal, "storageTotal"),
                    JSON_FIELD(SystemStatus, StorageUsage, "storageUsage"),
                    JSON_FIELD(SystemStatus, DiskEncrypted, "diskEncrypted"),
                    JSON_FIELD(SystemStatus, PrimaryIP, "primaryIp"))
  bool operator==(const SystemStatus&) const = default;
};

// One activity journal record; the "log" channel carries a JSON array of them.
struct ActivityMessage {
  std::string Level;
  int64_t Timestamp = 0;
  std::string Actor;
  std::string Event;
  ORBIX_JSON_FIELDS(JSON_FIELD(ActivityMessage, Level, "level"), JSON_FIELD(ActivityMessage, Timestamp, "timestamp"),
                    JSON_FIELD(ActivityMessage, Actor, "actor"), JSON_FIELD(ActivityMessage, Event, "event"))
};

// One collected log file.
struct DeviceLogMessage {
  std::string File;
  std::optional<std::vector<std::string>> Logs;
  ORBIX_JSON_FIELDS(JSON_FIELD(DeviceLogMessage, File, "file"), JSON_FIELD(DeviceLogMessage, Logs, "logs"))
};

// Content of the handshake's client-info header, never sent in a frame.
struct WebsocketClientInfo {
  std::string Company;
  std::string Role;
  std::string ID;
  ORBIX_JSON_FIELDS(JSON_FIELD(WebsocketClientInfo, Company, "tenant"), JSON_FIELD(WebsocketClientInfo, Role, "role"),
                    JSON_FIELD(WebsocketClientInfo, ID, "uuid"))
};

inline constexpr std::string_view kClientRoleDevice = "device";

}  // namespace protocol
