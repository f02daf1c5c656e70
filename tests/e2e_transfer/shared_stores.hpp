#pragma once

#include <gtest/gtest.h>

#include <string>

#include "ceph_cluster.hpp"
#include "pg_cluster.hpp"
#include "server/s3_object_store.hpp"

// What the instances of a scaled set-up share: a test database and a test bucket.
namespace qel::e2e {

// The lines of a server configuration that put an instance's records in `database` and its
// objects in `bucket`.
inline std::string SharedStoresYaml(const std::string& database,
                                    const qel::server::S3Settings& bucket) {
  return "database: " + database + "\nobjects:\n  s3_endpoint: " + bucket.endpoint +
         "\n  bucket: " + bucket.bucket + "\n  access_key: " + bucket.access_key +
         "\n  secret_key: " + bucket.secret_key + "\n";
}

// Makes a test database and a test bucket; false when either cannot be had (the cluster that
// failed reports why).
inline bool NewSharedStores(std::string& database, qel::server::S3Settings& bucket) {
  database = qel::server::testing::NewTestDatabase();
  if (database.empty()) {
    return false;
  }
  bucket = qel::server::testing::NewTestBucket();
  return !bucket.endpoint.empty();
}

// Expects `log` to name neither the test bucket's secret key nor the test database's password.
inline void ExpectNoSecretIn(const std::string& log) {
  EXPECT_EQ(log.find(qel::server::testing::kTestS3SecretKey), std::string::npos) << log;
  EXPECT_EQ(log.find(qel::server::testing::kTestDatabasePassword), std::string::npos) << log;
}

}  // namespace qel::e2e
