#pragma once

namespace ombra {

struct Run;

/// Takes back what an interrupted unpacking left: when the record of a
/// bundle being unpacked is found and that bundle is still there, the
/// packets the record names are removed, so that unpacking the bundle again
/// repeats nothing; when the bundle is gone, its packets were whole before
/// it was deleted and stay. Runs with and without --unpack.
void recover_unpacking(Run& run);

/// Unpacks every ARCmail bundle of the directory into packets, oldest
/// first. A bundle that cannot be read whole is left as it is; a write that
/// fails stops the unpacking and sets run.write_failed.
void unpack_bundles(Run& run);

}  // namespace ombra
