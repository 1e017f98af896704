.PHONY: demo test

# Set up .venv, build and install _nearix, run examples/demo.py.
demo:
	bash scripts/demo.sh

# Set up, build everything, run the C++ and Python tests.
test:
	bash scripts/test.sh

.PHONY: docs
# Set up, build and install _nearix, and build the documentation site from
# docs/ into build/docs/html (warnings fail the build).
docs:
	bash scripts/setup_env.sh
	bash scripts/install.sh
	bash scripts/build_docs.sh

.PHONY: bench-file
# Times save and load of a 1,000,000-point index against plain file I/O.
bench-file:
	bash scripts/setup_env.sh
	bash scripts/build_bench.sh
	build/bench/bench_index_file

.PHONY: bench
# Build and query benchmark under a Python metric against brute force and
# scikit-learn's BallTree, plus the core under a C++ metric; writes
# bench/results/latest.md and latest.png. `bash scripts/bench.sh --quick`
# is a smoke run of under a minute.
bench:
	bash scripts/bench.sh
