// The demo's step runner. A part file adds its steps with
//   Demo.step(name, function (done) { ...; done(); }, { timeoutMs: 5000 });
// calling done() when the step passed and done(error) when it failed.
// Demo.run(onFinished) runs the steps in order, each with its time-out, and
// then calls onFinished with the number of failed steps. Demo.props holds the
// application's props (the host's initial properties and rootTag), e.g.
// Demo.props.devService.httpUrl when the development service runs.
var Demo = (function () {
  var DEFAULT_TIMEOUT_MS = 10000;
  var steps = [];

  function step(name, fn, options) {
    steps.push({ name: name, fn: fn, timeoutMs: (options && options.timeoutMs) || DEFAULT_TIMEOUT_MS });
  }

  function describe(error) {
    return error instanceof Error ? error.message : String(error);
  }

  function run(onFinished) {
    var failed = 0;
    var index = 0;

    function next() {
      if (index === steps.length) {
        console.log('[demo] ' + steps.length + ' steps, ' + failed + ' failed');
        onFinished(failed);
        return;
      }
      var current = steps[index++];
      var label = '[demo ' + index + '/' + steps.length + '] ' + current.name;
      var finished = false;
      var timer = setTimeout(function () {
        finish('timed out after ' + current.timeoutMs + ' ms');
      }, current.timeoutMs);

      function finish(error) {
        if (finished) return;
        finished = true;
        clearTimeout(timer);
        if (error) {
          failed++;
          console.error(label + ': FAILED: ' + describe(error));
        } else {
          console.log(label + ': ok');
        }
        setTimeout(next, 0);
      }

      console.log(label + ': start');
      try {
        current.fn(finish);
      } catch (error) {
        finish(error);
      }
    }

    next();
  }

  return { step: step, run: run, props: {} };
})();
