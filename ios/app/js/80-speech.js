// Speech transcription on the device: the profile and the model status, then
// a recording from pocketsphinx's test data read in US English, with its
// first segments.
Demo.step('speech: profile, models, transcription', function (done) {
  var asr = NativeModules.LocalAsr;
  var recording = '/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0920.wav';

  asr.getDeviceAsrProfile()
    .then(function (profile) {
      console.log('speech: profile ' + JSON.stringify(profile));
      return asr.getPluginStatus();
    })
    .then(function (status) {
      console.log('speech: plugins ' + JSON.stringify(status));
      return asr.transcribeLocal('', '', recording, null, { language: 'en' });
    })
    .then(function (result) {
      console.log('speech: "' + result.text + '" in ' + result.elapsedMs + ' ms');
      result.segments.slice(0, 5).forEach(function (segment) {
        console.log('speech: ' + segment.startSec.toFixed(2) + '-' + segment.endSec.toFixed(2) + ' ' + segment.text);
      });
      if (!result.text) throw new Error('no text');
    })
    .then(function () { done(); }, done);
}, { timeoutMs: 30000 });
