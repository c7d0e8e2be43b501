#pragma once

namespace ombra {

/// Readies the process for an unattended run, before anything else: a
/// console or standard output nobody reads any more and a file-size limit
/// end no run (their writes fail instead), closed standard descriptors are
/// taken by /dev/null so that no file the run opens gets one, threads get
/// small stacks, and as many descriptors as the system allows are let.
void prepare_process();

}  // namespace ombra
