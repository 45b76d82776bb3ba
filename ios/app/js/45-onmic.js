// Records about 3 s of the development service's on-mic stream, stops it and
// checks the one M4A it leaves; recover has nothing to give back.
Demo.step('onmic: record the demo stream', function (done) {
  var recorder = NativeModules.OnMicRecorder;
  var emitter = new NativeEventEmitter(recorder);
  var service = Demo.props.devService;
  var subscriptions = [];
  var lastStatus = '';
  var finished = false;

  function finish(error) {
    if (finished) return;
    finished = true;
    subscriptions.forEach(function (s) { s.remove(); });
    done(error);
  }

  if (!service || !service.httpUrl) {
    finish(new Error('the development service is not running'));
    return;
  }
  subscriptions.push(emitter.addListener('OnMicRecord:state', function (state) {
    if (state.status === lastStatus) return;
    lastStatus = state.status;
    console.log('onmic: state ' + state.status + ' (' + state.bytesWritten + ' bytes)');
  }));
  subscriptions.push(emitter.addListener('OnMicRecord:needRefreshUrl', function () {
    finish(new Error('the stream failed'));
  }));
  subscriptions.push(emitter.addListener('OnMicRecord:finished', function (body) {
    var files = body.files || [];
    var file = files[0];
    if (files.length !== 1 || !/\.m4a$/.test(file.name) || !(file.sizeBytes > 0) ||
        file.durationSec < 2 || file.durationSec > 5) {
      finish(new Error('unexpected recording ' + JSON.stringify(body)));
      return;
    }
    console.log('onmic: recorded ' + file.name + ', ' + file.sizeBytes + ' bytes, ' + file.durationSec + ' s');
    recorder.recoverOrphanedRecordings().then(function (recovered) {
      finish(recovered.length === 0 ? null : new Error('recovered ' + JSON.stringify(recovered)));
    }, finish);
  }));

  recorder.startRecording({ url: service.httpUrl + '/media/onmic/demo.flv', memberName: '演示成员' })
    .then(function () {
      setTimeout(function () {
        recorder.stopRecording('demo').then(function (stopped) {
          if (!stopped) finish(new Error('nothing to stop'));
        }, finish);
      }, 3000);
    }, finish);
}, { timeoutMs: 30000 });
