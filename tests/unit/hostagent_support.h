// Temporary directories and small files for the agent helper tests.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

struct AgentHelpersTempDir {
  std::string path;

  AgentHelpersTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zelah.XXXXXX").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path = name.data();
  }
  ~AgentHelpersTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  AgentHelpersTempDir(const AgentHelpersTempDir&) = delete;
  AgentHelpersTempDir& operator=(const AgentHelpersTempDir&) = delete;

  std::string At(const std::string& name) const { return path + "/" + name; }

  std::string Write(const std::string& name, const std::string& content, mode_t mode = 0644) const {
    std::string file = At(name);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    chmod(file.c_str(), mode);
    return file;
  }

  std::string Read(const std::string& name) const {
    std::ifstream in(At(name), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  bool Exists(const std::string& name) const { return std::filesystem::exists(At(name)); }
};

// Lines of a text (without their line ends).
inline std::vector<std::string> AgentHelpersLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}
