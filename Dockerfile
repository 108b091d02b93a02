# An image with tessaline and Dask, for the workers, the scheduler and the driver of a cluster alike (every
# worker must run the driver's tessaline, built alike: build the image once and use it everywhere).
#   docker build -t tessaline:0.1.0 .
#   docker run --rm tessaline:0.1.0 tessaline demo
#   docker run --rm --network host tessaline:0.1.0 dask scheduler
#   docker run --rm --network host -v /shared:/shared tessaline:0.1.0 \
#       dask worker tcp://head:8786 --nthreads 1 --memory-limit 4GiB
# The command given is run as it is: `dask scheduler`, `dask worker ...` or `tessaline ...`.

FROM python:3.12-slim AS build
RUN apt-get update && apt-get install -y --no-install-recommends g++ && rm -rf /var/lib/apt/lists/*
WORKDIR /src
COPY . .
# the wheel of this folder alone; its dependencies come from the registry in the next stage
RUN pip wheel --no-cache-dir --no-deps -w /dist .

FROM python:3.12-slim
# the OpenMP runtime the native modules link to
RUN apt-get update && apt-get install -y --no-install-recommends libgomp1 && rm -rf /var/lib/apt/lists/*
COPY --from=build /dist /dist
RUN pip install --no-cache-dir "$(ls /dist/tessaline-*.whl)[dask]" && rm -rf /dist \
    && useradd --create-home --uid 1000 tessaline
# the settings a run on this cluster needs, for a scheduler started from this image (see docs/distributed.md)
ENV DASK_DISTRIBUTED__SCHEDULER__WORK_STEALING=False
USER tessaline
WORKDIR /home/tessaline
# scheduler, dashboard
EXPOSE 8786 8787
CMD ["tessaline", "--help"]
