.PHONY: demo test

# Set up .venv, build and install _nearix, run examples/demo.py.
demo:
	bash scripts/demo.sh

# Set up, build everything, run the C++ and Python tests.
test:
	bash scripts/test.sh
