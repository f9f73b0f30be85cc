// A directory of a test's own, and the files tests write into it and read
// back.
#pragma once

#include <string>

namespace kvo_test {

// A fresh, empty directory under $TMPDIR (or /tmp), removed with everything
// in it when the object goes. Throws std::runtime_error, which fails the
// test, when none can be made.
class scratch_dir {
public:
	scratch_dir();
	~scratch_dir();
	scratch_dir(const scratch_dir &) = delete;
	scratch_dir &operator=(const scratch_dir &) = delete;

	const std::string &path() const { return path_; }
	// The path of name inside the directory.
	std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
	std::string path_;
};

// What the file at path holds; empty when it cannot be read.
std::string read_file(const std::string &path);

// Replaces the file at path with data.
void write_file(const std::string &path, const std::string &data);

}  // namespace kvo_test
