# -Wall -Wextra for every target of the project; third-party headers are included as system headers.
add_compile_options(-Wall -Wextra)
