// Shared helpers of the parser tests: the embedded interpreter, parsing a
// source text, and syntax-tree nodes of small expressions.
#pragma once

#include <Python.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "qorra_atlas/parser/extract.hpp"
#include "qorra_atlas/parser/python_ast.hpp"
#include "qorra_atlas/parser/syntax_access.hpp"
#include "qorra_core/py_ref.hpp"

namespace parser_test {

using qorra_atlas::parser::ParseOutcome;
using qorra_atlas::parser::ParseResult;
using qorra_atlas::parser::SyntaxReader;
using qorra_core::PyRef;

// Runs Python statements in __main__; fails the test on an exception.
void run_python(const std::string& code);
// Evaluates a Python expression in __main__ (new reference, null on error).
PyRef eval_python(const std::string& expr);

// Parses `source` with a fresh parser as the file "m.py".
ParseOutcome parse_source(std::string_view source);
// Same, and the result (fails the test when the parse failed).
ParseResult parse_ok(std::string_view source);

// One reader for tests that call extractors directly.
SyntaxReader& reader();
// ast.parse(expr, mode='eval').body
PyRef expr_node(const std::string& expr);
// The first statement of ast.parse(source).
PyRef first_statement(const std::string& source);

// Removes a leading newline and the indentation of the first line from every line.
std::string dedent(std::string_view text);

}  // namespace parser_test
