/*
 * Ties a uniquely named directory to an object's lifetime, and reads and writes whole files in
 * binary mode.
 */
#include "scratch_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kvo_test {

scratch_dir::scratch_dir()
{
	const char *tmp = std::getenv("TMPDIR");
	// An empty TMPDIR counts as unset.
	std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/kvo_test.XXXXXX";
	if (mkdtemp(templ.data()) == nullptr)
		throw std::runtime_error("mkdtemp " + templ + ": " + std::strerror(errno));
	// mkdtemp has replaced the X's in place, so templ is now the real path.
	path_ = templ;
}

scratch_dir::~scratch_dir()
{
	// The error_code overload keeps a failed removal from throwing out of the destructor.
	std::error_code ignored;
	std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

void write_file(const std::string &path, const std::string &data)
{
	std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

}  // namespace kvo_test
