#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fixture.hpp"
#include "tree.hpp"

#include "qel/castore/chunk/chunk_id.hpp"
#include "qel/castore/format/index.hpp"
#include "qel/castore/fs/entry_record.hpp"
#include "qel/manifest/manifest.hpp"

// Versions of x.y.z on branch prod made by hand, as a hostile or broken pusher could make them:
// chunks uploaded one by one, an index listing any chunks, reserved and committed through the
// metadata API. And entry records rewritten by hand, as anyone who may write to a fetched
// directory could rewrite them.
namespace qel::e2e {

// The index of committed version `version`.
castore::Index FetchIndex(const ServiceUnderTest& s, const std::string& version);
// The plain bytes of the chunk `id`.
std::string FetchChunk(const ServiceUnderTest& s, const castore::ChunkID& id);
// The archive stream of committed version `version`: its chunks' plain bytes in order.
std::string FetchStream(const ServiceUnderTest& s, const std::string& version);

// Uploads `plain` as a chunk and returns its identity.
castore::ChunkID PutChunk(const ServiceUnderTest& s, std::string_view plain);
// Uploads the chunks `stream` is cut into, each `piece` bytes long but the last, and returns the
// chunk list (a chunk met again is uploaded once).
std::vector<castore::IndexChunk> PutStream(const ServiceUnderTest& s, std::string_view stream,
                                           size_t piece);

// Reserves `version`, stores an index of `chunks` (their identities and sizes, in order) under
// it, with the header of `like`'s index, and commits it.
void CommitChunks(const ServiceUnderTest& s, const std::string& version,
                  const std::vector<castore::IndexChunk>& chunks, const castore::Index& like);

// The manifest and whole entry record of the fetched directory `dir`; fails the test when
// either cannot be read.
manifest::Manifest ManifestOf(const std::string& dir);
castore::DownloadRecord RecordOf(const std::string& dir);
// Writes `record` as the entry record of `dir`, for the version its manifest names.
void WriteRecord(const std::string& dir, const castore::DownloadRecord& record);

// Every entry below `root` but those at or below `inside` (relative to `root`), as DescribeTree
// describes them.
std::map<std::string, Entry> DescribeOutside(const std::string& root, const std::string& inside);

}  // namespace qel::e2e
