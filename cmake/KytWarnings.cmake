# -Wall -Wextra for every target of the project; third-party headers are included as system headers.
# -Wformat=2 checks every printf-like call whose format is not a literal, and a format that could
# be outside text is an error: text from a peer, a file or a user is never a format.
add_compile_options(-Wall -Wextra -Wformat=2 -Werror=format-security)
