#pragma once

#include <gtest/gtest.h>

#include <string>

#include "server/config.hpp"

// A throw-away one-node Ceph cluster whose RADOS Gateway is the S3 endpoint of the tests that
// keep objects in a bucket.
namespace qel::server::testing {

// The secret key of the test cluster's user, for tests that look for it in messages and logs.
inline constexpr const char* kTestS3SecretKey = "Sk-b81d3e-secret";

// The settings of a new bucket name (the bucket itself is created by whoever opens it first) in
// this process's cluster, which the first call starts: a monitor, one OSD with BlueStore on a
// sparse file and the gateway, all on 127.0.0.1 with ports of their own, in a temporary
// directory. The cluster is stopped when the process exits and, should the process die without
// cleaning up, by the kernel's parent-death signal.
//
// Marks the test skipped and returns settings without endpoint when Ceph is not installed;
// fails the test (a fatal failure) when it should run but does not start.
S3Settings NewTestBucket();

// A configuration naming a new test database (pg_cluster.hpp) and a new test bucket: the stores
// of servers at scale. False, with the test skipped or failed as those helpers leave it, when
// either cannot be had.
bool NewRemoteStores(ServerConfig& config);

// Kills the gateway, as a crash would, and starts it again on the same port: the objects stay.
void PauseTestGateway();
void ResumeTestGateway();

}  // namespace qel::server::testing
