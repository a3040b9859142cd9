// The HDF5 reader of a build configured without the HDF5 library: every call names what is missing.
#include "hdf5_dataset.h"

namespace ostrel_search {

bool hdf5_available() { return false; }

Hdf5Set read_hdf5(const std::string& path) {
    throw InputError(path + ": HDF5 files are unavailable in this build (libhdf5-dev was not found when it was "
                            "configured)");
}

}  // namespace ostrel_search
